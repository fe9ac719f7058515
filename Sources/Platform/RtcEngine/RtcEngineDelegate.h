#pragma once

#include "Platform/RtcEngine/RtcEngineTypes.h"

#include <cstdint>
#include <span>
#include <string>

namespace orvina::platform {

// Callbacks of the RTC engine, engine-wide (the delegate given at creation) and per channel
// connection (the delegate given at join). Every method has an empty default, so a delegate
// overrides only what it handles.
//
// Engine contract: the engine holds delegates weakly, calls them on its own threads (never from
// inside one of its own operations, and not necessarily on one thread) and stops calling a delegate
// once it has expired.
class RtcEngineDelegate {
 public:
  virtual ~RtcEngineDelegate() = default;

  // Connection callbacks.
  virtual void onJoinChannelSuccess(const std::string& /*channel*/, RtcUid /*uid*/, int /*elapsedMs*/) {}
  virtual void onUserInfoUpdated(RtcUid /*uid*/, const RtcUserInfo& /*info*/) {}
  virtual void onUserJoined(RtcUid /*uid*/, int /*elapsedMs*/) {}
  virtual void onUserOffline(RtcUid /*uid*/, RtcUserOfflineReason /*reason*/) {}
  virtual void onUserMuteVideo(bool /*muted*/, RtcUid /*uid*/) {}
  virtual void onUserEnableVideo(bool /*enabled*/, RtcUid /*uid*/) {}
  virtual void onUserEnableLocalVideo(bool /*enabled*/, RtcUid /*uid*/) {}
  virtual void onRemoteUserStateChanged(RtcUid /*uid*/, std::uint32_t /*state*/) {}
  virtual void onRemoteVideoStateChanged(RtcUid /*uid*/, RtcRemoteVideoState /*state*/,
                                         RtcRemoteVideoStateReason /*reason*/, int /*elapsedMs*/) {}
  virtual void onConnectionStateChanged(RtcConnectionState /*state*/, int /*reason*/) {}
  virtual void onRequestToken() {}
  virtual void onError(int /*errorCode*/) {}
  virtual void onNetworkQuality(RtcUid /*uid*/, RtcNetworkQuality /*txQuality*/, RtcNetworkQuality /*rxQuality*/) {}
  virtual void onLocalVideoStats(const RtcLocalVideoStats& /*stats*/, RtcVideoSourceType /*sourceType*/) {}
  virtual void onRemoteVideoStats(const RtcRemoteVideoStats& /*stats*/) {}
  // A packet of a remote user's data stream; `data` is valid only during the call.
  virtual void onStreamMessage(RtcUid /*uid*/, int /*streamId*/, std::span<const std::uint8_t> /*data*/) {}

  // Engine-wide callbacks of the engine's own camera.
  virtual void onFirstLocalVideoFrame(int /*width*/, int /*height*/, int /*elapsedMs*/,
                                      RtcVideoSourceType /*sourceType*/) {}
  virtual void onLocalVideoStateChanged(RtcLocalVideoStreamState /*state*/, int /*reason*/,
                                        RtcVideoSourceType /*sourceType*/) {}
};

// The engine's video frame observer: decoded remote frames, on the engine's video thread. The
// engine asks the settings once, when the observer is installed.
class RtcVideoFrameDelegate {
 public:
  virtual ~RtcVideoFrameDelegate() = default;

  // Returns whether the frame may go on to the engine's own rendering.
  virtual bool onRenderVideoFrame(const RtcOutputVideoFrame& frame, RtcUid uid, const std::string& channelId) = 0;

  virtual RtcVideoFormatPreference videoFormatPreference() const = 0;
  virtual RtcVideoFramePosition observedFramePosition() const = 0;
  virtual RtcVideoFrameProcessMode videoFrameProcessMode() const = 0;
  virtual bool rotationApplied() const = 0;
  virtual bool mirrorApplied() const = 0;
};

// The engine's audio frame observer: per-user playback audio, on the engine's audio thread.
class RtcAudioFrameDelegate {
 public:
  virtual ~RtcAudioFrameDelegate() = default;

  virtual bool onPlaybackAudioFrameBeforeMixing(const RtcEngineAudioFrame& frame, const std::string& channelId,
                                                RtcUid uid) = 0;
  virtual RtcAudioFramePosition observedAudioFramePosition() const = 0;
};

}  // namespace orvina::platform
