#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Media/FrameInterpolationPlatform.h"

#include <optional>

namespace orvina::platform {

// Low-latency frame interpolation from dense optical flow (interpolation::FlowInterpolator, on
// OpenCV): BGRA pictures in and out, one interpolated picture per pair, for every size the
// interpolator serves.
//
// Each session renders on a worker thread of its own, so that a picture's few milliseconds never
// hold up the caller's executor; interpolate() resumes the caller on its own executor once the
// picture is written. end() waits for a picture being rendered and drops the ones not started, so
// that nothing writes into a caller's picture after it. Thread-safe; sessions are used on one
// executor at a time.
class OpenCvFrameInterpolationPlatform final : public FrameInterpolationPlatform {
 public:
  struct Options {
    // Where sessions render instead of a thread of their own: tests pass their polled io_context.
    std::optional<Executor> renderExecutor;
  };

  OpenCvFrameInterpolationPlatform() = default;
  explicit OpenCvFrameInterpolationPlatform(Options options) : options_(std::move(options)) {}

  bool isSupported() const override { return true; }
  std::optional<FrameInterpolationConfiguration> makeConfiguration(std::int32_t width, std::int32_t height,
                                                                   int interpolatedFrameCount) const override;
  std::unique_ptr<FrameInterpolationSession> startSession(
      const FrameInterpolationConfiguration& configuration) override;

 private:
  Options options_;
};

}  // namespace orvina::platform
