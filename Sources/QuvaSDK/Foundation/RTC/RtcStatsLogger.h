#pragma once

#include "QuvaSDK/Foundation/RTC/RtcStatistics.h"

#include <optional>
#include <string>

namespace quva {

// The bilingual statistics records of the RTC layer (category "RTC", level debug, option
// performance). Stateless; any thread. The texts are built only when the option is enabled.
struct RtcStatsLogger {
  static std::string uplinkVideoStatisticsMessage(const UplinkVideoStatistics& statistics);
  static std::string downlinkVideoStatisticsMessage(const DownlinkVideoStatistics& statistics);
  static void logUplinkVideoStatistics(const UplinkVideoStatistics& statistics);
  static void logDownlinkVideoStatistics(const DownlinkVideoStatistics& statistics);

  // "1920 × 1080", or "—" unless both are present.
  static std::string resolution(std::optional<int> width, std::optional<int> height);
};

}  // namespace quva
