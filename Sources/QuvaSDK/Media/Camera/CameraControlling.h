#pragma once

#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// The local camera as the SDK's one local camera stream: permission, camera and size choice, the
// preview, capture, camera and size switches, the microphone, and teardown. Driven by the media
// controller, one operation at a time; the asynchronous operations are awaited on the main thread.
class CameraControlling {
 public:
  // Runs on the main thread, at most once per setting; the argument answers, from any thread,
  // whether the stream it was set for is still the current one.
  using PreviewReadyHandler = std::function<void(std::function<bool()> isStillCurrent)>;

  virtual ~CameraControlling() = default;

  virtual std::vector<CameraDevice> listCameraDevices() = 0;
  // The local track while a stream exists.
  virtual std::shared_ptr<RealtimeVideoTrack> currentTrack() const = 0;
  // Whether the current stream was created with the microphone; false without a stream.
  virtual bool hasAudio() const = 0;
  // An empty handler clears it. With a live preview, a new handler fires at once (on the main thread).
  virtual void setPreviewReadyHandler(PreviewReadyHandler handler) = 0;
  virtual boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                              std::optional<std::string> deviceID,
                                                                              bool mirror, bool useMicrophone) = 0;
  // Throws QuvaError.
  virtual void startMicrophoneCapture() = 0;
  virtual void stopMicrophoneCapture() = 0;
  // Never fails.
  virtual boost::asio::awaitable<void> stopLocalCameraStream() = 0;
  virtual boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) = 0;
  virtual boost::asio::awaitable<void> updateVideoFormat(RealtimeVideoFormat videoFormat) = 0;
};

}  // namespace quva
