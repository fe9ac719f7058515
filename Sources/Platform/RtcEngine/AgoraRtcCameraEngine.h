#pragma once

#include "Platform/RtcEngine/RtcEngineTypes.h"

#include <string>

namespace orvina::platform {

// The encoder and camera operations that the SDK's engine adapter (AgoraRtcPlatform) needs of the
// RTC engine. The engine object implements it. Every operation returns the engine's status: 0 success, negative failure.
// Thread-safe as the engine is: the adapter serialises its calls with its own locks.
class AgoraRtcCameraEngine {
 public:
  virtual ~AgoraRtcCameraEngine() = default;

  virtual RtcEngineStatus setVideoEncoderConfiguration(const RtcVideoEncoderConfiguration& configuration) = 0;
  virtual RtcEngineStatus setVideoEncoderConfigurationEx(const RtcVideoEncoderConfiguration& configuration,
                                                         const RtcConnection& connection) = 0;
  virtual RtcEngineStatus enableLocalVideo(bool enabled) = 0;
  virtual RtcEngineStatus startCameraCapture(RtcVideoSourceType sourceType,
                                             const RtcCameraCapturerConfiguration& configuration) = 0;
  virtual RtcEngineStatus stopCameraCapture(RtcVideoSourceType sourceType) = 0;
  virtual RtcEngineStatus startPreview(RtcVideoSourceType sourceType) = 0;
  virtual RtcEngineStatus stopPreview(RtcVideoSourceType sourceType) = 0;
  virtual RtcEngineStatus setupLocalVideo(const RtcVideoCanvas& canvas) = 0;
  virtual RtcEngineStatus setDevice(RtcMediaDeviceType type, const std::string& deviceId) = 0;
};

}  // namespace orvina::platform
