/*
 * Converts the engine's raw quality codes and video statistics into the SDK's types. Each number
 * passes through one of three range filters, so an implausible value becomes an absent field
 * instead of a misleading number.
 */
#include "QuvaSDK/Foundation/RTC/RtcStatistics.h"

namespace quva {
namespace {

// Used for picture sizes, where 0 cannot describe a picture. Rates, bitrates and delays use the
// next filter, because 0 is a real measurement there: a width of 0 is dropped while 0 frames per
// second is kept.
std::optional<int> positive(int value) { return value >= 1 ? std::optional(value) : std::nullopt; }
std::optional<int> nonNegative(int value) { return value >= 0 ? std::optional(value) : std::nullopt; }
std::optional<int> percent(int value) { return value >= 0 && value <= 100 ? std::optional(value) : std::nullopt; }

}  // namespace

RtcQualityLevel RtcQualityConverter::convertLevel(RtcNetworkQuality quality) {
  // A negative code would wrap to a large unsigned number, so one comparison covers both ends. The
  // cast back relies on RtcQualityLevel numbering its levels 0 to 6.
  const auto raw = static_cast<std::uint32_t>(quality);
  return raw <= 6 ? static_cast<RtcQualityLevel>(raw) : RtcQualityLevel::unknown;
}

UplinkVideoStatistics RtcQualityConverter::uplinkVideoStatistics(const RtcLocalVideoStats& stats) {
  return {
      .width = positive(stats.encodedFrameWidth),
      .height = positive(stats.encodedFrameHeight),
      .captureFrameRate = nonNegative(stats.captureFrameRate),
      .encodeFrameRate = nonNegative(stats.encoderOutputFrameRate),
      .sendFrameRate = nonNegative(stats.sentFrameRate),
      .bitrateKbps = nonNegative(stats.sentBitrate),
      .packetLossPercent = percent(stats.txPacketLossRate),
  };
}

DownlinkVideoStatistics RtcQualityConverter::downlinkVideoStatistics(std::string userID,
                                                                     const RtcRemoteVideoStats& stats) {
  return {
      .userID = std::move(userID),
      .width = positive(stats.width),
      .height = positive(stats.height),
      .decodeFrameRate = nonNegative(stats.decoderOutputFrameRate),
      .renderFrameRate = nonNegative(stats.rendererOutputFrameRate),
      .bitrateKbps = nonNegative(stats.receivedBitrate),
      .packetLossPercent = percent(stats.packetLossRate),
      .endToEndDelayMs = nonNegative(stats.e2eDelay),
  };
}

}  // namespace quva
