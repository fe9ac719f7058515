#pragma once

#include "Platform/Media/ByteBuffer.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineDelegate.h"

#include <cstdint>
#include <functional>

namespace quva {

// One remote user's playback audio: interleaved signed 16-bit PCM (empty when the engine's frame
// was not usable, the numbers then being the engine's). A value.
struct RtcRemoteAudioFrame {
  orvina::platform::ByteBuffer data{};
  int sampleRate = 0;
  int channels = 0;
  int samplesPerChannel = 0;
  std::int64_t renderTimeMs = 0;
  friend bool operator==(const RtcRemoteAudioFrame&, const RtcRemoteAudioFrame&) = default;
};

// The engine's audio frame observer of a room: copies per-user playback audio out of the engine and
// hands it to the listener of that user, on the engine's audio thread. Stateless; thread-safe.
class RtcRemoteAudioSink final : public RtcAudioFrameDelegate {
 public:
  using Listener = std::function<void(const RtcRemoteAudioFrame&)>;
  // The listener of a user on a channel, or an empty function.
  using ListenerProvider = std::function<Listener(RtcUid uid, const std::string& channelId)>;

  explicit RtcRemoteAudioSink(ListenerProvider listenerProvider) : listenerProvider_(std::move(listenerProvider)) {}

  // Always true.
  bool onPlaybackAudioFrameBeforeMixing(const RtcEngineAudioFrame& frame, const std::string& channelId,
                                        RtcUid uid) override;
  RtcAudioFramePosition observedAudioFramePosition() const override { return RtcAudioFramePosition::beforeMixing; }

 private:
  const ListenerProvider listenerProvider_;
};

}  // namespace quva
