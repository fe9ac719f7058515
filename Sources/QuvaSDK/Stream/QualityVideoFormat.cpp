/*
 * Computes the picture size and frame rate of a quality level from a baseline format. Both
 * directions raise the level's scale where the short side needs it, then share one sizing routine
 * that prefers the baseline's exact aspect ratio. The uplink aligns to 4, respects a minimum pixel
 * count and keeps the baseline's other fields, while the downlink aligns to 2 and uses a fixed
 * frame rate.
 */
#include "QuvaSDK/Stream/QualityVideoFormat.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quva {

namespace {

RealtimeSize sizeOf(const RealtimeVideoFormat& format) { return {double(format.width), double(format.height)}; }

// Keeps products such as 0.9 * 120 from falling just below a whole number.
constexpr double kWholeNumberSlack = 0.0000001;

}  // namespace

std::optional<RealtimeQualityLevel> realtimeQualityLevelFromRawValue(std::int64_t value) {
  if (value < 1 || value > 5) return std::nullopt;
  return RealtimeQualityLevel(int(value));
}

RealtimeSize QualityVideoFormat::scaledSize(RealtimeSize size, double scale, std::int64_t alignment,
                                            std::int64_t minimumPixels) {
  // The negated comparisons also catch NaN, which must not reach the integer casts.
  if (!(size.width >= 1) || !(size.height >= 1)) return size;
  const auto w = std::int64_t(size.width);
  const auto h = std::int64_t(size.height);
  const auto a = std::max<std::int64_t>(alignment, 1);
  const double p = double(std::max<std::int64_t>(minimumPixels, 0));
  const std::int64_t g = std::gcd(w, h);
  const double pixels = double(w) * double(h);
  // Capped at 1, so a minimum above the baseline's own pixel count never enlarges the picture.
  const double minimumScale = std::sqrt(std::min(pixels, p) / pixels);
  const auto ceilAligned = [a](double value) { return a * std::int64_t(std::ceil(value / double(a))); };
  const auto floorAligned = [a](double value) { return a * std::int64_t(std::floor(value / double(a))); };

  const std::int64_t minimumMultiplier = ceilAligned(minimumScale * double(g));
  // Scaling the common divisor keeps the ratio exact: 1280x720 has g = 80, so 0.75 gives k = 60
  // and 960x540. Rounding the minimum up can push k past g, and then the sides are scaled
  // separately.
  const std::int64_t wantedMultiplier = std::int64_t(std::floor(scale * double(g) + kWholeNumberSlack)) / a * a;
  if (wantedMultiplier >= a) {
    const std::int64_t k = std::max(wantedMultiplier, minimumMultiplier);
    if (k <= g) return {double(w / g * k), double(h / g * k)};
  }
  // The ratio may shift slightly here. 1366x768 has g = 2, too small for alignment 4, so 0.75
  // gives 1024x576.
  const auto side = [&](std::int64_t length) {
    return double(std::max({a, floorAligned(scale * double(length)), ceilAligned(minimumScale * double(length))}));
  };
  return {side(w), side(h)};
}

double QualityVideoFormat::effectiveScale(RealtimeSize baseline, RealtimeQualityLevel level) {
  const double shortSide = std::min(baseline.width, baseline.height);
  // A short side of 360 gives 0.667, which overrides the 0.5 of l5; at 240 or less the scale stays
  // 1.
  const double floorScale = shortSide > 0 ? std::min(shortSide, shortSideFloor) / shortSide : 1.0;
  return std::max(scales[position(level)], floorScale);
}

RealtimeSize QualityVideoFormat::resolveDownlinkMaximumSize(RealtimeSize baseline, RealtimeQualityLevel level) {
  const double scale = effectiveScale(baseline, level);
  return {baseline.width * scale, baseline.height * scale};
}

RealtimeVideoFormat QualityVideoFormat::uplink(const RealtimeVideoFormat& baseline, RealtimeQualityLevel level,
                                               std::int64_t minimumInputPixels) {
  const auto base = sizeOf(baseline);
  const auto size = scaledSize(base, effectiveScale(base, level), 4, minimumInputPixels);
  RealtimeVideoFormat format = baseline;
  format.width = std::int64_t(size.width);
  format.height = std::int64_t(size.height);
  format.fps = std::min(frameRates[position(level)], baseline.fps);
  return format;
}

RealtimeVideoFormat QualityVideoFormat::downlink(const RealtimeVideoFormat& baseline, RealtimeQualityLevel level) {
  const auto base = sizeOf(baseline);
  const auto size = scaledSize(base, effectiveScale(base, level), 2, 0);
  // Starts from a fresh format, so only the encoder preference carries over. With the frame rate
  // fixed, downlink levels differ in size alone.
  RealtimeVideoFormat format;
  format.width = std::int64_t(size.width);
  format.height = std::int64_t(size.height);
  format.fps = downlinkFrameRate;
  format.encoderPreference = baseline.encoderPreference;
  return format;
}

}  // namespace quva
