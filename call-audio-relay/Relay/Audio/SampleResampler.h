#pragma once

#include <span>
#include <vector>

namespace orvina::relay {

// A streaming linear-interpolation resampler from one fixed rate to another. It keeps the last
// source sample and the fractional read position between calls, so a signal cut into pieces of any
// length resamples as it does in one call. Not thread-safe: one owner (the bridge strand).
class SampleResampler {
 public:
  // Both rates must be finite and above 0 (std::invalid_argument otherwise).
  SampleResampler(double sourceRate, double targetRate);

  std::vector<float> process(std::span<const float> input);
  // Forgets the pending samples and the position; the rates stay.
  void clear();

  double step() const noexcept { return step_; }

 private:
  double step_;
  std::vector<float> pending_;
  double position_ = 0.0;
};

}  // namespace orvina::relay
