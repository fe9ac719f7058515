#include "QuvaSDK/Foundation/RTC/RtcStatsLogger.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

namespace quva {
namespace {

constexpr std::string_view kAbsent = "—";

namespace labels {
constexpr LogLabel sendBitrate{"发送码率：", "Send Bitrate: "};
constexpr LogLabel receiveBitrate{"接收码率：", "Receive Bitrate: "};
constexpr LogLabel captureFrameRate{"采集帧率：", "Capture Frame Rate: "};
constexpr LogLabel encodeFrameRate{"编码帧率：", "Encode Frame Rate: "};
constexpr LogLabel sendFrameRate{"发送帧率：", "Send Frame Rate: "};
constexpr LogLabel decodeFrameRate{"解码帧率：", "Decode Frame Rate: "};
constexpr LogLabel renderFrameRate{"渲染帧率：", "Render Frame Rate: "};
constexpr LogLabel packetLoss{"视频丢包率：", "Video Packet Loss: "};
constexpr LogLabel endToEndDelay{"端到端时延：", "End-to-End Delay: "};
}  // namespace labels

std::string withUnit(std::optional<int> value, std::string_view unit) {
  if (!value) return std::string(kAbsent);
  return std::to_string(*value) + " " + std::string(unit);
}

const QuvaLogger& logger() {
  static const QuvaLogger instance("RTC");
  return instance;
}

}  // namespace

std::string RtcStatsLogger::resolution(std::optional<int> width, std::optional<int> height) {
  if (!width || !height) return std::string(kAbsent);
  return std::to_string(*width) + " × " + std::to_string(*height);
}

std::string RtcStatsLogger::uplinkVideoStatisticsMessage(const UplinkVideoStatistics& s) {
  return LogRecord(LogRecord::title("视频上行统计", "Video Uplink Statistics"))
      .field(log_labels::resolution, resolution(s.width, s.height))
      .field(labels::sendBitrate, withUnit(s.bitrateKbps, "kbps"))
      .field(labels::captureFrameRate, withUnit(s.captureFrameRate, "fps"))
      .field(labels::encodeFrameRate, withUnit(s.encodeFrameRate, "fps"))
      .field(labels::sendFrameRate, withUnit(s.sendFrameRate, "fps"))
      .field(labels::packetLoss, withUnit(s.packetLossPercent, "%"))
      .text();
}

std::string RtcStatsLogger::downlinkVideoStatisticsMessage(const DownlinkVideoStatistics& s) {
  return LogRecord(LogRecord::title("视频下行统计", "Video Downlink Statistics"))
      .field(log_labels::resolution, resolution(s.width, s.height))
      .field(labels::receiveBitrate, withUnit(s.bitrateKbps, "kbps"))
      .field(labels::decodeFrameRate, withUnit(s.decodeFrameRate, "fps"))
      .field(labels::renderFrameRate, withUnit(s.renderFrameRate, "fps"))
      .field(labels::packetLoss, withUnit(s.packetLossPercent, "%"))
      .field(labels::endToEndDelay, withUnit(s.endToEndDelayMs, "ms"))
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
