#pragma once

#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvina::platform {

// What a low-latency frame interpolator can do for one picture size.
struct FrameInterpolationConfiguration {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The formats the processor reads source pictures in, preferred first; empty means any.
  std::vector<PixelFormat> sourcePixelFormats;
  // The format it writes interpolated pictures in.
  PixelFormat destinationPixelFormat = PixelFormat::nv12VideoRange;
};

// One source picture as the processor sees it: the picture and its presentation time.
struct InterpolationSourceFrame {
  PixelBuffer picture;
  MediaTime time;
};

// A started processor session. Owned by one interpolation manager and used only on its executor.
// end() is idempotent; after it, interpolate() is not called again.
class FrameInterpolationSession {
 public:
  virtual ~FrameInterpolationSession() = default;

  // Whether the processor can read `picture` as a source frame.
  virtual bool canRead(const PixelBuffer& picture) const = 0;
  // Writes into `destination` the picture at `phase` (0...1) between `previous` and `current`.
  // Throws the processor's own error.
  virtual boost::asio::awaitable<void> interpolate(const InterpolationSourceFrame& previous,
                                                   const InterpolationSourceFrame& current, double phase,
                                                   MutablePixelBuffer& destination) = 0;
  virtual void end() = 0;
};

// The machine's low-latency frame interpolation, if any. Thread-safe.
class FrameInterpolationPlatform {
 public:
  virtual ~FrameInterpolationPlatform() = default;

  // Whether the machine offers low-latency interpolation at all.
  virtual bool isSupported() const = 0;
  // A configuration for width x height with `interpolatedFrameCount` frames between two sources; none
  // when the processor cannot work at that size.
  virtual std::optional<FrameInterpolationConfiguration> makeConfiguration(std::int32_t width, std::int32_t height,
                                                                           int interpolatedFrameCount) const = 0;
  // Starts a processor session; throws PlatformError saying why it cannot.
  virtual std::unique_ptr<FrameInterpolationSession> startSession(const FrameInterpolationConfiguration& configuration) = 0;
};

// A machine without frame interpolation: unsupported for every size.
class UnsupportedFrameInterpolationPlatform final : public FrameInterpolationPlatform {
 public:
  bool isSupported() const override { return false; }
  std::optional<FrameInterpolationConfiguration> makeConfiguration(std::int32_t, std::int32_t, int) const override {
    return std::nullopt;
  }
  std::unique_ptr<FrameInterpolationSession> startSession(const FrameInterpolationConfiguration&) override;
};

}  // namespace orvina::platform
