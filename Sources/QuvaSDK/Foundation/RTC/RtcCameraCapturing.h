#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"
#include "QuvaSDK/Foundation/RTC/RtcRecords.h"

#include <functional>
#include <memory>
#include <string>

namespace quva {

// Native camera capture through the engine's own camera, and its local preview. Every operation
// may throw QuvaError. The preview operations run on the main thread; the others on any thread,
// serialised by the caller's camera operation lock.
class RtcCameraCapturing {
 public:
  using PreviewReadyListener = std::function<void()>;
  using ErrorListener = std::function<void(const QuvaError&)>;

  virtual ~RtcCameraCapturing() = default;

  // The listeners are told later, once: the camera delivers frames, or it failed.
  virtual void startCameraCapture(const RtcCameraConfiguration& configuration, PreviewReadyListener previewReadyListener,
                                  ErrorListener errorListener) = 0;
  virtual void switchCameraCapture(const std::string& deviceID) = 0;
  virtual void updateCameraCapture(const VideoFormat& videoFormat, std::int64_t frameRate) = 0;
  virtual void stopCameraCapture() = 0;
  virtual void attachCameraPreview(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode,
                                   bool mirrored) = 0;
  virtual void detachCameraPreview(const std::shared_ptr<RtcVideoView>& view) = 0;
};

}  // namespace quva
