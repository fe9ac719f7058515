#pragma once

#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

#include <array>
#include <optional>
#include <string>

namespace quva {

// The SDK's network quality of one direction.
enum class RtcQualityLevel : int { unknown = 0, excellent = 1, good = 2, poor = 3, bad = 4, veryBad = 5, down = 6 };
inline constexpr std::array<RtcQualityLevel, 7> kAllRtcQualityLevels = {
    RtcQualityLevel::unknown, RtcQualityLevel::excellent, RtcQualityLevel::good, RtcQualityLevel::poor,
    RtcQualityLevel::bad,     RtcQualityLevel::veryBad,   RtcQualityLevel::down};
constexpr int rawValue(RtcQualityLevel level) { return int(level); }

// Statistics of the local, sent video; an absent field was not reported or out of range. A value.
struct UplinkVideoStatistics {
  std::optional<int> width{};
  std::optional<int> height{};
  std::optional<int> captureFrameRate{};
  std::optional<int> encodeFrameRate{};
  std::optional<int> sendFrameRate{};
  std::optional<int> bitrateKbps{};
  std::optional<int> packetLossPercent{};  // 0...100
  friend bool operator==(const UplinkVideoStatistics&, const UplinkVideoStatistics&) = default;
};

// Statistics of one remote user's received video. A value.
struct DownlinkVideoStatistics {
  std::string userID;  // the remote user account
  std::optional<int> width{};
  std::optional<int> height{};
  std::optional<int> decodeFrameRate{};
  std::optional<int> renderFrameRate{};
  std::optional<int> bitrateKbps{};
  std::optional<int> packetLossPercent{};  // 0...100
  std::optional<int> endToEndDelayMs{};
  friend bool operator==(const DownlinkVideoStatistics&, const DownlinkVideoStatistics&) = default;
};

// Converts the engine's quality values and statistics into the SDK's. Stateless.
struct RtcQualityConverter {
  // 0 to 6 keep their meaning; anything else (unsupported, detecting, unnamed) is unknown.
  static RtcQualityLevel convertLevel(RtcNetworkQuality quality);
  static UplinkVideoStatistics uplinkVideoStatistics(const RtcLocalVideoStats& stats);
  static DownlinkVideoStatistics downlinkVideoStatistics(std::string userID, const RtcRemoteVideoStats& stats);
};

}  // namespace quva
