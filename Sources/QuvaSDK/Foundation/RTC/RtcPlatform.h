#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcCameraCapturing.h"
#include "QuvaSDK/Foundation/RTC/RtcRecords.h"
#include "QuvaSDK/Foundation/RTC/RtcRoom.h"

#include <memory>
#include <string>

namespace quva {

// The leased engine as the RTC manager holds it: encoder, local sources, pushes and room creation,
// plus the engine camera. Every operation may throw QuvaError. Thread-safe (the platform serialises
// with its own locks).
class RtcPlatform : public RtcCameraCapturing {
 public:
  virtual void configureVideoEncoding(const VideoEncodingConfiguration& configuration) = 0;
  virtual void configureLocalVideoMirror(bool mirrored) = 0;
  virtual void useExternalVideoSource() = 0;
  virtual void startAudioCapture() = 0;
  virtual void stopAudioCapture() = 0;
  virtual void startExternalAudioSource() = 0;
  virtual void stopExternalAudioSource() = 0;
  virtual void pushExternalVideoFrame(const VideoFrame& frame) = 0;
  virtual void pushExternalAudioFrame(const AudioFrame& frame) = 0;
  virtual std::shared_ptr<RtcRoom> createRoom(const std::string& roomID) = 0;
};

}  // namespace quva
