#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace orvina::platform {

// A rational time: value / timescale seconds, with an epoch and a validity flag. A plain value,
// thread-safe to copy. Comparison and addition are exact (no floating point); a result that cannot
// be represented is invalid rather than wrapped.
class MediaTime {
 public:
  // The invalid time.
  constexpr MediaTime() = default;
  // Valid when timescale > 0; an invalid time otherwise.
  constexpr MediaTime(std::int64_t value, std::int32_t timescale, std::int64_t epoch = 0)
      : value_(value), timescale_(timescale), epoch_(epoch), valid_(timescale > 0) {}

  static constexpr MediaTime invalid() { return {}; }
  static constexpr MediaTime zero() { return {0, 1}; }
  // `seconds` at `preferredTimescale`, rounded to the nearest tick; invalid when it is not finite,
  // the timescale is not positive or the value does not fit.
  static MediaTime fromSeconds(double seconds, std::int32_t preferredTimescale);

  constexpr bool isValid() const noexcept { return valid_; }
  // Valid and finite: every valid time here is numeric (no infinities are made).
  constexpr bool isNumeric() const noexcept { return valid_; }
  constexpr std::int64_t value() const noexcept { return value_; }
  constexpr std::int32_t timescale() const noexcept { return timescale_; }
  constexpr std::int64_t epoch() const noexcept { return epoch_; }
  double seconds() const noexcept;

  // The same time at another timescale, rounded toward zero; invalid when this is invalid, the
  // timescale is not positive or the value does not fit.
  MediaTime convertScale(std::int32_t newTimescale) const noexcept;

  // Exact sum; both must be valid and of one epoch. The timescale is the least common multiple of the
  // two when it fits in 32 bits, else the larger one (the sum is then rounded toward zero).
  friend MediaTime operator+(const MediaTime& a, const MediaTime& b) noexcept;
  friend MediaTime operator-(const MediaTime& a, const MediaTime& b) noexcept;

  // Exact ordering of valid times (by epoch, then value); an invalid time sorts after all valid ones
  // and equals only another invalid time.
  friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) noexcept;
  friend bool operator==(const MediaTime& a, const MediaTime& b) noexcept {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  std::int64_t value_ = 0;
  std::int32_t timescale_ = 0;
  std::int64_t epoch_ = 0;
  bool valid_ = false;
};

}  // namespace orvina::platform
