#pragma once

#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <cstdint>
#include <memory>
#include <span>

namespace quva {

// Fills in the bitrates a caller left open: a reference bitrate from the picture's pixel count and
// frame rate (two piecewise-linear tables and a frame-rate curve), 60 % of it as the default
// maximum. Pure functions; any thread.
struct EncodingBitratePolicy {
  struct Point {
    double value;    // pixels (or frames per second on the frame-rate curve)
    double bitrate;  // kbps
  };
  struct Range {
    std::int64_t minimum;
    std::int64_t maximum;
    friend bool operator==(const Range&, const Range&) = default;
  };

  static const std::span<const Point> referenceBitratesAt15FPS;
  static const std::span<const Point> referenceBitratesAt30FPS;

  // Validates the format and returns (minimum, maximum) in kbps; throws QuvaError
  // "INVALID_CONFIGURATION".
  static Range resolve(const RealtimeVideoFormat& format);
  // The curve's bitrate in kbps for `pixels` at `fps`.
  static double resolveMaximumBitrate(double pixels, double fps);
  // Piecewise-linear over `points` (non-empty, ascending): proportional below the first point and
  // beyond the last.
  static double interpolate(double x, std::span<const Point> points);
};

// What configures the uplink encoder from a format.
class EncodingControlling {
 public:
  virtual ~EncodingControlling() = default;
  // Throws QuvaError; nothing reaches the encoder when it does.
  virtual void configure(const RealtimeVideoFormat& format) = 0;
};

// Validates an uplink format, resolves its bitrates and hands them to the RTC manager's encoder.
// Holds nothing but the manager; any thread (serialising encoder changes is the caller's business).
class EncodingController final : public EncodingControlling {
 public:
  explicit EncodingController(std::shared_ptr<RtcManaging> rtcManager) : rtcManager_(std::move(rtcManager)) {}
  void configure(const RealtimeVideoFormat& format) override;

 private:
  const std::shared_ptr<RtcManaging> rtcManager_;
};

}  // namespace quva
