/*
 * Formats uplink and downlink video statistics as records of labelled fields and writes them to
 * the debug log. The message builders depend only on their argument and can be called without
 * logging; the log functions wrap them in lambdas so that the logger decides whether the text is
 * built. A missing measurement prints as a dash, which keeps the same fields in each record of a
 * kind.
 */
#include "QuvaSDK/Foundation/RTC/RtcStatsLogger.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/RTC/RtcLogTitles.h"

namespace quva {
namespace {

constexpr std::string_view kAbsent = "—";

// A present value is followed by a space and its unit, so 30 with "fps" gives "30 fps". An absent
// one loses the unit as well, while a measured 0 still prints as "0 fps".
std::string withUnit(std::optional<int> value, std::string_view unit) {
  if (!value) return std::string(kAbsent);
  return std::to_string(*value) + " " + std::string(unit);
}

const QuvaLogger& logger() {
  // Created on first use and only once, even if several threads arrive together, as C++ guarantees
  // for a function-local static.
  static const QuvaLogger instance("RTC");
  return instance;
}

}  // namespace

std::string RtcStatsLogger::resolution(std::optional<int> width, std::optional<int> height) {
  if (!width || !height) return std::string(kAbsent);
  return std::to_string(*width) + " × " + std::to_string(*height);
}

std::string RtcStatsLogger::uplinkVideoStatisticsMessage(const UplinkVideoStatistics& s) {
  return LogRecord(std::string(rtc_log::kUplinkStatistics))
      .field(log_labels::resolution, resolution(s.width, s.height))
      .field(rtc_log::kSendBitrate, withUnit(s.bitrateKbps, "kbps"))
      .field(rtc_log::kCaptureFrameRate, withUnit(s.captureFrameRate, "fps"))
      .field(rtc_log::kEncodeFrameRate, withUnit(s.encodeFrameRate, "fps"))
      .field(rtc_log::kSendFrameRate, withUnit(s.sendFrameRate, "fps"))
      .field(rtc_log::kPacketLoss, withUnit(s.packetLossPercent, "%"))
      .text();
}

std::string RtcStatsLogger::downlinkVideoStatisticsMessage(const DownlinkVideoStatistics& s) {
  return LogRecord(std::string(rtc_log::kDownlinkStatistics))
      .field(log_labels::resolution, resolution(s.width, s.height))
      .field(rtc_log::kReceiveBitrate, withUnit(s.bitrateKbps, "kbps"))
      .field(rtc_log::kDecodeFrameRate, withUnit(s.decodeFrameRate, "fps"))
      .field(rtc_log::kRenderFrameRate, withUnit(s.renderFrameRate, "fps"))
      .field(rtc_log::kPacketLoss, withUnit(s.packetLossPercent, "%"))
      .field(rtc_log::kEndToEndDelay, withUnit(s.endToEndDelayMs, "ms"))
      .text();
}

void RtcStatsLogger::logUplinkVideoStatistics(const UplinkVideoStatistics& statistics) {
  logger().write(QuvaLogger::Level::debug, [&] { return uplinkVideoStatisticsMessage(statistics); },
                 QuvaLoggerOption::performance);
}

void RtcStatsLogger::logDownlinkVideoStatistics(const DownlinkVideoStatistics& statistics) {
  logger().write(QuvaLogger::Level::debug, [&] { return downlinkVideoStatisticsMessage(statistics); },
                 QuvaLoggerOption::performance);
}

}  // namespace quva
