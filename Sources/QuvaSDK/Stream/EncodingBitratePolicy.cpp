/*
 * Works out encoder bitrates from picture size and frame rate and passes them to the RTC manager.
 * EncodingController::configure checks the format, asks EncodingBitratePolicy::resolve for a range
 * and builds the encoder settings from it. resolve consults the curve only when a bitrate is
 * missing; the curve is itself built from two table lookups, and tables and curve share one
 * interpolation routine.
 */
#include "QuvaSDK/Stream/EncodingBitratePolicy.h"

#include "QuvaSDK/Stream/StreamErrorMessages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace quva {

namespace {

// Keep the pixel counts ascending and the array size equal to the number of rows: a missing row
// would become {0, 0} at the end and break interpolate.
constexpr std::array<EncodingBitratePolicy::Point, 15> kAt15FPS{{
    {14400, 50},
    {19200, 65},
    {32400, 100},
    {43200, 120},
    {57600, 140},
    {76800, 200},
    {101760, 220},
    {129600, 260},
    {172800, 320},
    {230400, 400},
    {307200, 500},
    {407040, 610},
    {691200, 910},
    {921600, 1130},
    {2073600, 2080},
}};

constexpr std::array<EncodingBitratePolicy::Point, 8> kAt30FPS{{
    {129600, 400},
    {172800, 490},
    {230400, 600},
    {307200, 750},
    {407040, 930},
    {691200, 1380},
    {921600, 1710},
    {2073600, 3150},
}};

// Below this many pixels the 30-fps table has no points: its value follows the 15-fps table.
constexpr double kFirstPixelsAt30FPS = 129600;

constexpr std::int64_t kDefaultMinimumBitrate = 100;
constexpr std::int64_t kEncoderMinimumBitrateCap = 500;
// For 230400 pixels at 15 fps the curve gives 800 kbps, so the default maximum is 480.
constexpr double kDefaultMaximumShare = 0.6;

[[noreturn]] void invalid(std::string_view message) {
  throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(message));
}

// There is no default label, so compilers that check switches can report an unhandled enumerator;
// a value outside the enumeration falls through to automatic.
EncoderPreference encoderPreference(RealtimeVideoEncoderPreference preference) {
  switch (preference) {
    case RealtimeVideoEncoderPreference::automatic:
      return EncoderPreference::automatic;
    case RealtimeVideoEncoderPreference::maintainFramerate:
      return EncoderPreference::maintainFramerate;
    case RealtimeVideoEncoderPreference::maintainQuality:
      return EncoderPreference::maintainQuality;
  }
  return EncoderPreference::automatic;
}

}  // namespace

const std::span<const EncodingBitratePolicy::Point> EncodingBitratePolicy::referenceBitratesAt15FPS{kAt15FPS};
const std::span<const EncodingBitratePolicy::Point> EncodingBitratePolicy::referenceBitratesAt30FPS{kAt30FPS};

double EncodingBitratePolicy::interpolate(double x, std::span<const Point> points) {
  const auto& first = points.front();
  // Covers the first point too, and keeps the division below from needing a predecessor: 7200
  // pixels at 15 fps give 50 * 7200 / 14400 = 25.
  if (x <= first.value) return first.bitrate * x / first.value;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (x <= points[i].value) {
      // `x` lies above `low` and at most at `high`, so the result stays between their bitrates.
      const auto& low = points[i - 1];
      const auto& high = points[i];
      return low.bitrate + (high.bitrate - low.bitrate) * (x - low.value) / (high.value - low.value);
    }
  }
  const auto& last = points.back();
  return last.bitrate * x / last.value;
}

double EncodingBitratePolicy::resolveMaximumBitrate(double pixels, double fps) {
  const double r15 = interpolate(pixels, kAt15FPS);
  // Small pictures scale the 15-fps value by 400 / 260, the ratio of the tables at 129600 pixels,
  // so the two branches meet without a jump. 57600 pixels give 140 * 400 / 260, about 215.
  const double r30 = pixels >= kFirstPixelsAt30FPS
                         ? interpolate(pixels, kAt30FPS)
                         : r15 * kAt30FPS.front().bitrate / interpolate(kFirstPixelsAt30FPS, kAt15FPS);
  // For 230400 pixels (r15 = 400, r30 = 600) the points at 15 and 30 fps are 800 and 1200, so 24
  // fps gives 1040.
  const std::array<Point, 4> curve{{
      {10, 1.6 * r15},
      {15, 2 * r15},
      {30, 2 * r30},
      {60, r30 * 130.0 / 63.0},
  }};
  return interpolate(fps, curve);
}

EncodingBitratePolicy::Range EncodingBitratePolicy::resolve(const RealtimeVideoFormat& format) {
  format.validate();
  // With both bitrates set, the tables are not consulted and no default applies.
  if (format.minimumBitrate && format.maximumBitrate) {
    if (*format.maximumBitrate < *format.minimumBitrate) invalid(stream_errors::minimumAboveMaximumAfterDefaults);
    return {*format.minimumBitrate, *format.maximumBitrate};
  }
  // Ties to even under the default rounding mode. The range check comes before any cast: 2^63 is
  // exactly representable, so `b < 2^63` admits only values that fit.
  const double b = std::nearbyint(
      resolveMaximumBitrate(double(format.width) * double(format.height), double(format.fps)) * kDefaultMaximumShare);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(b) || b >= kTwoTo63 || b < -kTwoTo63) invalid(stream_errors::bitrateOutOfRange);
  const auto resolved = static_cast<std::int64_t>(b);
  // The floor keeps tiny pictures consistent with the default minimum: 14400 pixels at 15 fps
  // resolve to 60, which becomes 100.
  const std::int64_t maximum = format.maximumBitrate.value_or(std::max(resolved, kDefaultMinimumBitrate));
  const std::int64_t minimum = format.minimumBitrate.value_or(kDefaultMinimumBitrate);
  // Still possible when one side is the caller's: a maximum of 80 alone meets the default minimum
  // of 100 and is refused.
  if (maximum < minimum) invalid(stream_errors::minimumAboveMaximumAfterDefaults);
  return {minimum, maximum};
}

// All checks and the resolution come before the RTC call, so a throw leaves the encoder's settings
// untouched.
void EncodingController::configure(const RealtimeVideoFormat& format) {
  format.validate();
  if (format.width % 4 != 0 || format.height % 4 != 0) invalid(stream_errors::uplinkSizeNotMultipleOf4);
  const auto range = EncodingBitratePolicy::resolve(format);
  VideoEncodingConfiguration configuration;
  configuration.width = format.width;
  configuration.height = format.height;
  configuration.frameRate = format.fps;
  // The encoder's floor is 500 kbps where the caller set none, not the policy's default of 100.
  configuration.minimumBitrate = format.minimumBitrate.value_or(std::min(range.maximum, kEncoderMinimumBitrateCap));
  configuration.maximumBitrate = range.maximum;
  configuration.encoderPreference = encoderPreference(format.encoderPreference);
  rtcManager_->configureVideoEncoding(configuration);
}

}  // namespace quva
