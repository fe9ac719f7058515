/*
 * Passes one remote user's playback audio, taken before mixing, to that user's listener on the
 * thread the engine calls from. The listener is looked up anew for each frame. Samples are copied
 * only when the frame's numbers describe plausible 16-bit PCM, but the listener runs either way.
 */
#include "QuvaSDK/Foundation/RTC/RtcRemoteAudioSink.h"

#include <vector>

namespace quva {
namespace {

// The byte count of a usable frame, or 0. The engine's buffer must really hold that many bytes.
std::size_t usableByteCount(const RtcEngineAudioFrame& frame) {
  if (frame.buffer.empty() || frame.bytesPerSample != 2) return 0;
  if (frame.samplesPerSec < 8000 || frame.samplesPerSec > 192000) return 0;
  if (frame.channels != 1 && frame.channels != 2) return 0;
  if (frame.samplesPerChannel < 1 || frame.samplesPerChannel > 192000) return 0;
  // For 480 stereo samples this is 480 * 2 * 2 = 1920 bytes. The limits above cap it at 192000 * 2
  // * 2 = 768000, so it cannot overflow.
  const auto bytes = std::size_t(frame.samplesPerChannel) * std::size_t(frame.channels) * 2;
  return bytes <= frame.buffer.size() ? bytes : 0;
}

}  // namespace

bool RtcRemoteAudioSink::onPlaybackAudioFrameBeforeMixing(const RtcEngineAudioFrame& frame,
                                                          const std::string& channelId, RtcUid uid) {
  const auto listener = listenerProvider_(uid, channelId);
  if (!listener) return true;
  RtcRemoteAudioFrame out{.sampleRate = frame.samplesPerSec,
                          .channels = frame.channels,
                          .samplesPerChannel = frame.samplesPerChannel,
                          .renderTimeMs = frame.renderTimeMs};
  if (const auto bytes = usableByteCount(frame); bytes > 0) {
    out.data = orvina::platform::ByteBuffer(std::vector<std::uint8_t>(frame.buffer.begin(), frame.buffer.begin() + bytes));
  }
  listener(out);
  return true;
}

}  // namespace quva
