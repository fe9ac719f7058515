/*
 * Changes the sample rate of a stream by linear interpolation, block by block. Unused input and
 * the fractional read position carry over between process() calls, so block borders leave no gap;
 * clear() drops both before an unrelated stream.
 */
#include "Relay/Audio/SampleResampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvina::relay {

SampleResampler::SampleResampler(double sourceRate, double targetRate) {
  if (!(std::isfinite(sourceRate) && sourceRate > 0 && std::isfinite(targetRate) && targetRate > 0)) {
    throw std::invalid_argument("resampler rates must be finite and positive");
  }
  step_ = sourceRate / targetRate;
}

std::vector<float> SampleResampler::process(std::span<const float> input) {
  pending_.insert(pending_.end(), input.begin(), input.end());
  std::vector<float> output;
  output.reserve(static_cast<std::size_t>(static_cast<double>(pending_.size()) / step_) + 1);
  for (;;) {
    const auto index = static_cast<std::size_t>(std::floor(position_));
    // Interpolation needs the next sample too, so the last one waits for more input.
    if (index + 1 >= pending_.size()) {
      const std::size_t keep = pending_.empty() ? 0 : pending_.size() - 1;
      // From 48000 to 16000 the step is 3. Eight samples yield outputs at 0, 3 and 6; position 9
      // then drops 7 samples and becomes 2, relative to the one kept.
      const std::size_t drop = std::min(keep, index);
      if (drop > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
        position_ -= static_cast<double>(drop);
      }
      return output;
    }
    const double a = pending_[index];
    const double b = pending_[index + 1];
    output.push_back(static_cast<float>(a + (b - a) * (position_ - static_cast<double>(index))));
    position_ += step_;
  }
}

void SampleResampler::clear() {
  pending_.clear();
  position_ = 0.0;
}

}  // namespace orvina::relay
