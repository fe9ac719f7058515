#pragma once

#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <array>
#include <cstdint>
#include <optional>

namespace quva {

// Five quality levels per direction; l1 is full quality, l5 the lowest. A better level has a lower
// number.
enum class RealtimeQualityLevel : int { l1 = 1, l2 = 2, l3 = 3, l4 = 4, l5 = 5 };
inline constexpr std::array<RealtimeQualityLevel, 5> kAllRealtimeQualityLevels = {
    RealtimeQualityLevel::l1, RealtimeQualityLevel::l2, RealtimeQualityLevel::l3, RealtimeQualityLevel::l4,
    RealtimeQualityLevel::l5};
constexpr int rawValue(RealtimeQualityLevel level) { return int(level); }
// None for anything but 1 to 5.
std::optional<RealtimeQualityLevel> realtimeQualityLevelFromRawValue(std::int64_t value);
// 0 for l1 to 4 for l5: the index of the level tables.
constexpr std::size_t position(RealtimeQualityLevel level) { return std::size_t(rawValue(level) - 1); }

// What a level means: its scale and frame-rate cap, a short-side floor of 240 pixels, and the rule
// that turns a baseline format into the format of a level. Pure functions; any thread.
struct QualityVideoFormat {
  static constexpr std::array<double, 5> scales{1.0, 0.9, 0.75, 0.6, 0.5};
  static constexpr std::array<std::int64_t, 5> frameRates{30, 24, 24, 20, 16};
  static constexpr double shortSideFloor = 240;
  static constexpr std::int64_t downlinkFrameRate = 24;

  // `size` holds whole numbers; alignment is at least 1. A size with a side below 1 has nothing to
  // scale and comes back unchanged.
  static RealtimeSize scaledSize(RealtimeSize size, double scale, std::int64_t alignment, std::int64_t minimumPixels);
  // The larger of the level's scale and the short-side floor's.
  static double effectiveScale(RealtimeSize baseline, RealtimeQualityLevel level);
  // Effective scale times each side, neither rounded nor aligned.
  static RealtimeSize resolveDownlinkMaximumSize(RealtimeSize baseline, RealtimeQualityLevel level);
  static RealtimeVideoFormat uplink(const RealtimeVideoFormat& baseline, RealtimeQualityLevel level,
                                    std::int64_t minimumInputPixels);
  static RealtimeVideoFormat downlink(const RealtimeVideoFormat& baseline, RealtimeQualityLevel level);
};

// The quality set-up of one generation.
struct QualityConfiguration {
  RealtimeVideoFormat baseline;
  RealtimeQualityLevel uplinkLevel = RealtimeQualityLevel::l1;
  RealtimeQualityLevel downlinkLevel = RealtimeQualityLevel::l1;
  std::int64_t minimumInputPixels = 0;

  RealtimeVideoFormat uplink() const { return QualityVideoFormat::uplink(baseline, uplinkLevel, minimumInputPixels); }
  friend bool operator==(const QualityConfiguration&, const QualityConfiguration&) = default;
};

}  // namespace quva
