#include "Relay/Playback/AudioPlayer.h"

#include "Relay/Audio/Pcm.h"
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"

#include <cmath>
#include <vector>

namespace orvina::relay {

AudioPlayer::AudioPlayer(AudioHal& hal, AudioObjectId device) : stream_(hal, device, false) {
  stream_.start();
  stream_.setActive(false);
  active_ = false;
}

void AudioPlayer::play(std::span<const std::uint8_t> pcm16, double sampleRate) {
  if (!(sampleRate >= 8000 && sampleRate <= 192000) || pcm16.size() % 2 != 0 ||
      static_cast<double>(pcm16.size()) > std::floor(sampleRate * 4)) {
    throw BridgeFailure(codes::playbackAudioInvalid);
  }
  const double deviceRate = stream_.format().sampleRate;
  if (sampleRate != sourceRate_) {
    flush();
    sourceRate_ = sampleRate;
    resampler_.emplace(sampleRate, deviceRate);
  }
  FloatRing& ring = stream_.ring();
  if (ring.count() == 0) {
    ring.append(std::vector<float>(static_cast<std::size_t>(std::floor(deviceRate * prebufferMilliseconds / 1000.0)), 0.0f));
    ++rebufferCount_;
  }
  ring.append(resampler_->process(pcm::decode(pcm16)));
  emptyChecks_ = 0;
  if (!active_) {
    stream_.setActive(true);
    active_ = true;
  }
}

void AudioPlayer::pauseWhenDrained() {
  if (!active_) return;
  if (stream_.ring().count() != 0) {
    emptyChecks_ = 0;
  } else if (++emptyChecks_ >= 2) {
    stream_.setActive(false);
    active_ = false;
  }
}

void AudioPlayer::flush() {
  stream_.ring().reset();
  if (resampler_) resampler_->clear();
}

int AudioPlayer::bufferedMilliseconds() const {
  const auto count = static_cast<double>(stream_.ring().count());
  return static_cast<int>(std::floor(count / stream_.format().sampleRate * 1000.0));
}

}  // namespace orvina::relay
