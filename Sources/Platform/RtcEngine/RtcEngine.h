#pragma once

#include "Platform/RtcEngine/AgoraRtcCameraEngine.h"
#include "Platform/RtcEngine/AgoraRtcRoomEngine.h"
#include "Platform/RtcEngine/RtcEngineDelegate.h"

#include <memory>
#include <span>

namespace orvina::platform {

// The RTC engine's API, a platform interface like HttpTransport: the SDK adapts to it
// (AgoraRtcPlatform, AgoraRtcRoom) and an engine implements it (the loopback engine here).
//
// The RTC engine object: both narrow interfaces plus the engine-wide operations that the SDK's
// adapter calls on the engine itself (video and audio switches, external video and custom audio
// tracks).
// Statuses: 0 success, negative failure (createCustomAudioTrack returns the new track's id).
// Thread-safe; the adapter serialises its calls with its own locks.
class RtcEngine : public AgoraRtcRoomEngine, public AgoraRtcCameraEngine {
 public:
  virtual RtcEngineStatus enableVideo() = 0;
  virtual RtcEngineStatus enableLocalAudio(bool enabled) = 0;
  virtual RtcEngineStatus setExternalVideoSource(bool enable, bool useTexture, RtcExternalVideoSourceKind kind) = 0;
  virtual RtcEngineStatus pushExternalVideoFrame(const RtcExternalVideoFrame& frame, int videoTrackId) = 0;
  virtual RtcEngineStatus createCustomAudioTrack(RtcAudioTrackType type, const RtcAudioTrackConfig& config) = 0;
  virtual RtcEngineStatus destroyCustomAudioTrack(int trackId) = 0;
  virtual RtcEngineStatus pushExternalAudioFrameRawData(std::span<const std::uint8_t> data, int samples,
                                                        int sampleRate, int channels, int trackId,
                                                        double timestampMs) = 0;
};

// Makes and destroys the process's one engine instance. Thread-safe.
class RtcEngineProvider {
 public:
  virtual ~RtcEngineProvider() = default;

  // The shared engine for `config`, with `delegate` (held weakly) as its engine-wide delegate; none
  // when no engine can be made.
  virtual std::shared_ptr<RtcEngine> sharedEngine(const RtcEngineConfig& config,
                                                  std::shared_ptr<RtcEngineDelegate> delegate) = 0;
  // Destroys the shared engine; afterwards it calls no delegate and refuses every operation.
  virtual void destroySharedEngine() = 0;
};

}  // namespace orvina::platform
