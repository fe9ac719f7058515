/*
 * Does rational time arithmetic on integer ticks, with 128-bit intermediates where timescales
 * differ. Sums and differences share combine(), and narrow() brings wide results back to 64 bits
 * or reports that they do not fit. Callers turn that into an invalid time.
 */
#include "Platform/Media/MediaTime.h"

#include <cmath>
#include <algorithm>
#include <numeric>

namespace orvina::platform {

namespace {

__extension__ typedef __int128 Wide;

std::optional<std::int64_t> narrow(Wide value) {
  if (value > Wide(INT64_MAX) || value < Wide(INT64_MIN)) return std::nullopt;
  return std::int64_t(value);
}

// Adds b when sign is 1 and subtracts it when -1. Times of different epochs have no common origin
// here, so they give an invalid result.
MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
  if (!a.isValid() || !b.isValid() || a.epoch() != b.epoch()) return MediaTime::invalid();
  if (a.timescale() == b.timescale()) {
    // The common case, per frame: no common multiple and no wide division.
    std::int64_t value = 0;
    const bool overflows = sign > 0 ? __builtin_add_overflow(a.value(), b.value(), &value)
                                    : __builtin_sub_overflow(a.value(), b.value(), &value);
    return overflows ? MediaTime::invalid() : MediaTime(value, a.timescale(), a.epoch());
  }
  const std::int64_t lcm = std::lcm(std::int64_t(a.timescale()), std::int64_t(b.timescale()));
  // 1/30 + 1/24 uses scale 120: 4 + 5 = 9/120, with both divisions exact. With the larger
  // timescale as fallback, each term is truncated separately before they are summed.
  const std::int32_t scale = lcm <= INT32_MAX ? std::int32_t(lcm) : std::max(a.timescale(), b.timescale());
  // Wide products cannot overflow: 2^63 * 2^31 < 2^127.
  const Wide sum = Wide(a.value()) * scale / a.timescale() + sign * (Wide(b.value()) * scale / b.timescale());
  const auto value = narrow(sum);
  return value ? MediaTime(*value, scale, a.epoch()) : MediaTime::invalid();
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t preferredTimescale) {
  if (!std::isfinite(seconds) || preferredTimescale <= 0) return invalid();
  const double ticks = std::round(seconds * preferredTimescale);
  // The bound lies just inside the int64 range (about 9.22e18), since casting a double beyond it
  // is undefined.
  if (!(ticks >= -9.2e18 && ticks <= 9.2e18)) return invalid();
  return MediaTime(std::int64_t(ticks), preferredTimescale);
}

double MediaTime::seconds() const noexcept {
  return valid_ ? double(value_) / double(timescale_) : std::nan("");
}

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const noexcept {
  if (!valid_ || newTimescale <= 0) return invalid();
  // Multiplies before dividing to keep precision: 2/3 at timescale 10 is 20 / 3, giving 6/10.
  const auto value = narrow(Wide(value_) * newTimescale / timescale_);
  return value ? MediaTime(*value, newTimescale, epoch_) : invalid();
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) noexcept { return combine(a, b, 1); }
MediaTime operator-(const MediaTime& a, const MediaTime& b) noexcept { return combine(a, b, -1); }

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) noexcept {
  // The operands are swapped so that a valid a against an invalid b yields less.
  if (!a.isValid() || !b.isValid()) return b.isValid() <=> a.isValid();
  if (a.epoch() != b.epoch()) return a.epoch() <=> b.epoch();
  if (a.timescale() == b.timescale()) return a.value() <=> b.value();
  // Cross-multiplying avoids division and its rounding: 1/3 against 2/5 compares 5 with 6.
  const Wide left = Wide(a.value()) * b.timescale();
  const Wide right = Wide(b.value()) * a.timescale();
  return left <=> right;
}

}  // namespace orvina::platform
