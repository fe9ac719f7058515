/*
 * Turns a requested picture size into one a realtime model can take, using only the model's traits
 * and the arguments. Outgoing sizes are scaled into the model's pixel limits and aligned to 4,
 * first keeping the exact aspect ratio, then rounding each side, then searching for the closest
 * block grid. Downlink targets follow the first two steps, but under a caller's bounds and, with
 * interpolation on, a pixel ceiling. Where no size fits, the calculation throws instead of
 * returning an unaligned one.
 */
#include "QuvaSDK/Service/Media/MediaService.h"

#include "Platform/Media/CheckedMath.h"

#include <algorithm>
#include <memory>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace quva {

using orvina::platform::checkedMultiply;

namespace {

// Indexed by the enum's numeric value, so the order here must match the declaration order of
// RealtimeMediaSource.
constexpr std::array<std::string_view, 4> kSourceTexts = {"camera", "external", "video", "image"};

constexpr std::int64_t kMediaAlignment = 4;
constexpr std::int64_t kInterpolationPixelLimit = 900000;

// The exact error texts of the size rules ("INVALID_CONFIGURATION").
constexpr std::string_view kDimensionsNotIntegers = "Media dimensions must be positive integers";
constexpr std::string_view kDimensionsNotPositive = "Media dimensions must be positive";
constexpr std::string_view kTargetArgumentsInvalid =
    "Source dimensions must be positive integers and target bounds must be positive and finite";
constexpr std::string_view kNoAlignedSize = "No aligned video size is available within the size limits";

[[noreturn]] void fail(std::string_view message) {
  throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(message));
}

// A whole, non-negative double as an integer; a value that no int64 holds has no aligned size.
std::int64_t wholeNumber(double value) {
  // Written as a negated comparison so that NaN fails too. The upper bound is 2^63, the first
  // double past the int64 range; casting it or anything larger would be undefined behaviour.
  if (!(value >= 0) || value >= 9223372036854775808.0) fail(kNoAlignedSize);
  return static_cast<std::int64_t>(value);
}

// For products that the result can't do without: overflow ends the calculation with an error,
// where productWithin merely answers false.
std::int64_t multiplied(std::int64_t a, std::int64_t b) {
  const auto product = checkedMultiply(a, b);
  if (!product) fail(kNoAlignedSize);
  return *product;
}

// Whether a * b lies within the limits; a product too large for int64 lies above them.
bool productWithin(std::int64_t a, std::int64_t b, std::int64_t minimum, std::int64_t maximum) {
  const auto product = checkedMultiply(a, b);
  return product && *product >= minimum && *product <= maximum;
}

RealtimeSize sizeOf(std::int64_t width, std::int64_t height) { return {double(width), double(height)}; }

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "×" + std::to_string(height);
}

struct IntegralSize {
  std::int64_t width;
  std::int64_t height;
};

// Both sides have to be integral; one bad side discards the whole size, and each caller picks its
// own error text or answer for that.
std::optional<IntegralSize> integralSize(RealtimeSize size) {
  const auto width = FrameInterpolationSupport::integralDimension(size.width);
  const auto height = FrameInterpolationSupport::integralDimension(size.height);
  if (!width || !height) return std::nullopt;
  return IntegralSize{*width, *height};
}

}  // namespace

std::string_view rawValue(RealtimeMediaSource source) { return kSourceTexts[std::size_t(source)]; }

std::optional<RealtimeMediaSource> realtimeMediaSourceFromRawValue(std::string_view text) {
  for (const auto source : kAllRealtimeMediaSources) {
    if (rawValue(source) == text) return source;
  }
  return std::nullopt;
}

RealtimeSize MediaServicing::resolveGenerationSize(RealtimeSize size) const {
  const auto positive = [](double value) { return std::isfinite(value) && value > 0; };
  if (!positive(size.width) || !positive(size.height)) fail(kDimensionsNotPositive);
  const double aspect = size.width / size.height;
  const auto& formats = traits(model()).supportedVideoFormats;
  RealtimeSize best{};
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const auto& format : formats) {
    // The logarithm makes the distance symmetric: against a square format, 2:1 and 1:2 are equally
    // far away, while a plain difference of ratios would give 1 and 0.5. With the strict
    // comparison below, the earlier format wins a tie.
    const double distance = std::abs(std::log(aspect / (double(format.width) / double(format.height))));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = sizeOf(format.width, format.height);
    }
  }
  return best;
}

MediaService::MediaService(RealtimeModel model)
    : MediaService(model, FrameInterpolationSupport(std::make_shared<orvina::platform::UnsupportedFrameInterpolationPlatform>())) {}

MediaService::MediaService(RealtimeModel model, FrameInterpolationSupport interpolation)
    : model_(model), interpolation_(std::move(interpolation)) {}

RealtimeSize MediaService::resolveMediaSize(RealtimeSize size, RealtimeMediaSource source) const {
  const auto integral = integralSize(size);
  if (!integral) fail(kDimensionsNotIntegers);
  const std::int64_t width = integral->width;
  const std::int64_t height = integral->height;
  const auto& modelTraits = traits(model_);

  // Only camera sizes must be listed by the model, and the match is exact in orientation: 1280×720
  // in the list does not admit 720×1280. An accepted camera size still goes through the pixel
  // limits and alignment below.
  if (source == RealtimeMediaSource::camera) {
    const auto& formats = modelTraits.supportedVideoFormats;
    const bool supported = std::any_of(formats.begin(), formats.end(), [&](const RealtimeVideoFormat& format) {
      return format.width == width && format.height == height;
    });
    if (!supported) {
      std::string message = "Model " + std::string(rawValue(model_)) + " does not support camera resolution " +
                            sizeText(width, height) + ". Supported resolutions: ";
      for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i > 0) message += ", ";
        message += sizeText(formats[i].width, formats[i].height);
      }
      fail(message);
    }
  }

  const PixelLimits limits{modelTraits.minimumInputPixels, modelTraits.maximumInputPixels};
  const std::int64_t pixels = multiplied(width, height);
  const std::int64_t clamped = std::clamp(pixels, limits.minimum, limits.maximum);
  // Pixels grow with the square of the scale, hence the root. With 1000×1000 and a maximum of
  // 250000, the scale is sqrt(0.25) = 0.5, giving 500×500. A size already within the limits gets
  // scale 1.
  const double scale = std::sqrt(double(clamped) / double(pixels));
  return alignedSize(width, height, scale, kMediaAlignment, limits);
}

RealtimeSize MediaService::alignedSize(std::int64_t width, std::int64_t height, double scale, std::int64_t alignment,
                                       std::optional<PixelLimits> pixelLimits) {
  const double a = double(alignment);
  const std::int64_t g = std::gcd(width, height);
  const std::int64_t rw = width / g;
  const std::int64_t rh = height / g;

  // Multiplying the reduced ratio by one aligned unit keeps the aspect ratio exact and aligns both
  // sides. For 1920×1080 at scale 0.5 with alignment 4, g is 120 and the ratio 16:9; the unit is
  // 60 and the result 960×540.
  std::int64_t unit = wholeNumber(a * std::floor(scale * double(g) / a));
  if (pixelLimits) {
    const std::int64_t ratioPixels = multiplied(rw, rh);
    // The smallest aligned unit that reaches the minimum, since the picture has ratioPixels * unit
    // * unit pixels. For 16:9 and a minimum of 100000, sqrt(100000 / 144) is about 26.4, which
    // rounds up to 28 and gives 448×252 = 112896 pixels. Rounding down above could otherwise have
    // slipped under the minimum.
    const std::int64_t lowest = wholeNumber(a * std::ceil(std::sqrt(double(pixelLimits->minimum) / double(ratioPixels)) / a));
    unit = std::max(unit, lowest);
  }
  // The unit is 0 when the sides share too small a divisor and no limit raises it, as with
  // 1366×768 at scale 1, where g is 2. Such sizes go on to the rounding of single sides.
  if (unit >= alignment) {
    const auto w = checkedMultiply(rw, unit);
    const auto h = checkedMultiply(rh, unit);
    // Without limits there is no ceiling to fall back from, so an overflowing side throws here.
    if (!pixelLimits) return sizeOf(multiplied(rw, unit), multiplied(rh, unit));
    // A side that overflows makes the picture larger than any limit: try the other way.
    if (w && h && productWithin(*w, *h, std::numeric_limits<std::int64_t>::min(), pixelLimits->maximum)) {
      return sizeOf(*w, *h);
    }
  }

  // The exact ratio did not work out, so each side is rounded down by itself and the ratio may
  // shift a little: 1366×768 becomes 1364×768.
  const double targetWidth = scale * double(width);
  const double targetHeight = scale * double(height);
  const std::int64_t alignedWidth = wholeNumber(a * std::floor(targetWidth / a));
  const std::int64_t alignedHeight = wholeNumber(a * std::floor(targetHeight / a));
  if (pixelLimits && !productWithin(alignedWidth, alignedHeight, pixelLimits->minimum, pixelLimits->maximum)) {
    // The search gets the unrounded targets, so its errors are measured against the wanted size
    // and not against one already rounded.
    return boundedAlignedSize(targetWidth, targetHeight, alignment, *pixelLimits);
  }
  if (alignedWidth >= alignment && alignedHeight >= alignment) return sizeOf(alignedWidth, alignedHeight);
  fail(kNoAlignedSize);
}

RealtimeSize MediaService::boundedAlignedSize(double width, double height, std::int64_t alignment,
                                              PixelLimits pixelLimits) {
  // From here on sizes are counted in blocks of alignment × alignment pixels. The maximum is
  // rounded down and the minimum up, so each block count between them also meets the limits in
  // pixels.
  const std::int64_t blockPixels = multiplied(alignment, alignment);
  const std::int64_t maxBlocks = pixelLimits.maximum / blockPixels;
  const std::int64_t minBlocks = pixelLimits.minimum / blockPixels + (pixelLimits.minimum % blockPixels > 0 ? 1 : 0);
  const double preferredRows = std::round(height / double(alignment));

  std::optional<IntegralSize> best;
  double bestError = std::numeric_limits<double>::infinity();
  for (std::int64_t columns = 1; columns <= maxBlocks; ++columns) {
    // The row counts that keep columns * rows within the block limits. With 10 to 12 blocks, 5
    // columns allow exactly 2 rows; 7 columns would need at least 2 but fit only 1, so that column
    // count is skipped.
    const std::int64_t lowestRows = minBlocks / columns + (minBlocks % columns > 0 ? 1 : 0);
    const std::int64_t highestRows = maxBlocks / columns;
    if (highestRows < lowestRows) continue;
    // The clamp is done in doubles because preferredRows may exceed what an int64 holds; after the
    // minimum with highestRows the cast is in range.
    const auto rows = std::int64_t(std::min(double(highestRows), std::max(double(lowestRows), preferredRows)));
    // Errors are relative to each side, so being 8 pixels off weighs more on a short side than on
    // a long one. On equal errors the narrower candidate stays.
    const double widthError = (double(alignment * columns) - width) / width;
    const double heightError = (double(alignment * rows) - height) / height;
    const double error = widthError * widthError + heightError * heightError;
    if (error < bestError) {
      bestError = error;
      best = IntegralSize{alignment * columns, alignment * rows};
    }
  }
  if (!best) fail(kNoAlignedSize);
  return sizeOf(best->width, best->height);
}

RealtimeSize MediaService::resolveTargetSize(RealtimeSize size, RealtimeSize maximumSize,
                                             bool frameInterpolationEnabled) const {
  const auto integral = integralSize(size);
  const auto bound = [](double value) { return std::isfinite(value) && value > 0; };
  if (!integral || !bound(maximumSize.width) || !bound(maximumSize.height)) fail(kTargetArgumentsInvalid);
  const std::int64_t width = integral->width;
  const std::int64_t height = integral->height;

  // The tighter of the two bounds decides, and the 1.0 keeps a small source from being enlarged.
  double scale = std::min({maximumSize.width / double(width), maximumSize.height / double(height), 1.0});
  if (frameInterpolationEnabled) {
    const double area = (scale * double(width)) * (scale * double(height));
    // Shrinks both sides by the same factor until the area meets the ceiling. For 1920×1080 at
    // scale 1 the area is 2073600 and the scale becomes about 0.659; the steps below then get k =
    // 19, unit 76 and 1216×684.
    if (area > double(kInterpolationPixelLimit)) scale *= std::sqrt(double(kInterpolationPixelLimit) / area);
  }

  const std::int64_t g = std::gcd(width, height);
  // The exact-ratio step of alignedSize with an alignment of 4, where k counts the multiples of 4
  // in the unit. Rounding down keeps the result within the bounds.
  const std::int64_t k = wholeNumber(std::floor(scale * double(g) * 0.25));
  if (k >= 1) {
    const std::int64_t unit = multiplied(4, k);
    return sizeOf(multiplied(unit, width / g), multiplied(unit, height / g));
  }
  const std::int64_t alignedWidth = wholeNumber(4 * std::floor(scale * double(width) / 4));
  const std::int64_t alignedHeight = wholeNumber(4 * std::floor(scale * double(height) / 4));
  // A side under 4 has rounded down to 0, which happens with very narrow sources or tiny bounds;
  // that is an error and not an empty picture.
  if (alignedWidth >= 4 && alignedHeight >= 4) return sizeOf(alignedWidth, alignedHeight);
  fail(kNoAlignedSize);
}

bool MediaService::supportsFrameInterpolationSize(RealtimeSize size) {
  const auto integral = integralSize(size);
  // The ceiling is inclusive: 1200×750 has exactly 900000 pixels and passes, 1280×720 has 921600
  // and does not.
  return integral && productWithin(integral->width, integral->height, 0, kInterpolationPixelLimit);
}

bool MediaService::supportsFrameInterpolation(RealtimeSize size) const {
  // The size check comes first, so the platform is asked only about integral sizes under the
  // ceiling.
  return supportsFrameInterpolationSize(size) && interpolation_.supportsInterpolation(size.width, size.height);
}

}  // namespace quva
