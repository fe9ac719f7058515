/*
 * Checks the path from raw engine statistics to log text: a converter turns out-of-range numbers
 * into absent values, and a logger renders absent values as a dash. The converter tests are pure,
 * while the logger tests depend on process-wide state, namely the installed sink, the enabled
 * option and the environment that picks the label language. The fixture installs the sink before
 * each logger test and resets everything after it, and the tests set option and environment before
 * they log.
 */
#include "QuvaSDK/Foundation/RTC/RtcStatistics.h"
#include "QuvaSDK/Foundation/RTC/RtcStatsLogger.h"

#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

TEST(RtcQualityConverterTest, KeepsTheSevenLevelsAndMapsEverythingElseToUnknown) {
  // 6 is the last number with a level of its own; 7, 8, 9 and the largest 32-bit value all fall
  // back to unknown, as 0 does, so a number the engine adds later cannot turn into a wrong level.
  const std::pair<std::uint32_t, RtcQualityLevel> cases[] = {
      {0, RtcQualityLevel::unknown}, {1, RtcQualityLevel::excellent}, {2, RtcQualityLevel::good},
      {3, RtcQualityLevel::poor},    {4, RtcQualityLevel::bad},       {5, RtcQualityLevel::veryBad},
      {6, RtcQualityLevel::down},    {7, RtcQualityLevel::unknown},   {8, RtcQualityLevel::unknown},
      {9, RtcQualityLevel::unknown}, {0xFFFFFFFF, RtcQualityLevel::unknown},
  };
  for (const auto& [engine, level] : cases) {
    // The cast lets plain numbers through, including ones that name no enumerator; the number is
    // printed on failure because the rows have no names.
    EXPECT_EQ(RtcQualityConverter::convertLevel(RtcNetworkQuality(engine)), level) << engine;
  }
}

// Each field is judged alone. Sizes must be above 0, rates and bitrate may be 0, and loss must lie
// within 0 to 100.
TEST(RtcQualityConverterTest, UplinkKeepsOnlyValuesInsideTheirRanges) {
  struct Case {
    const char* name;
    RtcLocalVideoStats stats;
    UplinkVideoStatistics expected;
  };
  // In the second row width 0 becomes absent while height 720 survives, and the zero rates stay
  // real zeros. Loss 100 is kept and 101 dropped, which fixes the upper bound as inclusive. The
  // last row leaves the rates out, so they arrive as 0 and not as absent.
  const Case cases[] = {
      {"all present",
       {.captureFrameRate = 30, .encoderOutputFrameRate = 29, .sentFrameRate = 28, .sentBitrate = 1200,
        .encodedFrameWidth = 1280, .encodedFrameHeight = 720, .txPacketLossRate = 0},
       {1280, 720, 30, 29, 28, 1200, 0}},
      {"zero size and rates",
       {.captureFrameRate = 0, .encoderOutputFrameRate = 0, .sentFrameRate = 0, .sentBitrate = 0,
        .encodedFrameWidth = 0, .encodedFrameHeight = 720, .txPacketLossRate = 100},
       {std::nullopt, 720, 0, 0, 0, 0, 100}},
      {"negative values and loss above 100",
       {.captureFrameRate = -1, .encoderOutputFrameRate = -1, .sentFrameRate = -1, .sentBitrate = -1,
        .encodedFrameWidth = -4, .encodedFrameHeight = 0, .txPacketLossRate = 101},
       {}},
      {"negative loss", {.encodedFrameWidth = 1, .encodedFrameHeight = 1, .txPacketLossRate = -1},
       {1, 1, 0, 0, 0, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtcQualityConverter::uplinkVideoStatistics(c.stats), c.expected) << c.name;
  }
}

TEST(RtcQualityConverterTest, DownlinkTakesTheGivenUserAndKeepsOnlyValuesInsideTheirRanges) {
  // The uid 7 must not leak into the result: the user id there is the text handed in by the
  // caller.
  const RtcRemoteVideoStats present{.uid = 7, .width = 720, .height = 1280, .decoderOutputFrameRate = 24,
                                    .rendererOutputFrameRate = 23, .receivedBitrate = 900, .packetLossRate = 3,
                                    .e2eDelay = 180};
  EXPECT_EQ(RtcQualityConverter::downlinkVideoStatistics("bot", present),
            (DownlinkVideoStatistics{"bot", 720, 1280, 24, 23, 900, 3, 180}));

  // One step outside each bound where it matters: width 0, delay -1, loss 101. With an empty user
  // id the result has to equal a default-constructed value, meaning every number is absent.
  const RtcRemoteVideoStats outOfRange{.uid = 7, .width = 0, .height = -1, .decoderOutputFrameRate = -1,
                                       .rendererOutputFrameRate = -2, .receivedBitrate = -3, .packetLossRate = 101,
                                       .e2eDelay = -1};
  EXPECT_EQ(RtcQualityConverter::downlinkVideoStatistics("", outOfRange), DownlinkVideoStatistics{});
}

// Logger state and sink outlive a single test, so this fixture owns both ends of their setup; a
// test that skipped it would log to whatever sink is installed.
class RtcStatsLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { orvina::platform::setProcessLogSink(sink_); }
  // Options are emptied before the sink is removed, leaving the same state that the bridge tests
  // restore.
  void TearDown() override {
    QuvaLoggerState::shared().update({}, QuvaEnvironment::china);
    orvina::platform::setProcessLogSink(nullptr);
  }

  // Kept as a member so that the test body can read what the process-wide sink has collected.
  std::shared_ptr<orvina::platform::CapturingLogSink> sink_ = std::make_shared<orvina::platform::CapturingLogSink>();
};

TEST_F(RtcStatsLoggerTest, RecordTextsInBothLabelLanguages) {
  // The gaps are chosen to hit different branches: uplink lacks a plain rate, downlink lacks its
  // loss and only one side of the resolution. The present height of 720 is therefore not printed
  // at all.
  const UplinkVideoStatistics uplink{1920, 1080, 30, 29, std::nullopt, 1200, 2};
  const DownlinkVideoStatistics downlink{"bot", std::nullopt, 720, 24, 23, 900, std::nullopt, 180};
  struct Case {
    QuvaEnvironment environment;
    std::string uplink;
    std::string downlink;
  };
  // Only the labels and their colon change with the environment; titles, units, line order and the
  // dash stay the same. The last line of each message uses the closing branch sign.
  const Case cases[] = {
      {QuvaEnvironment::global,
       "视频上行统计 (Video Uplink Statistics)\n"
       "├─ Resolution: 1920 × 1080\n"
       "├─ Send Bitrate: 1200 kbps\n"
       "├─ Capture Frame Rate: 30 fps\n"
       "├─ Encode Frame Rate: 29 fps\n"
       "├─ Send Frame Rate: —\n"
       "└─ Video Packet Loss: 2 %",
       "视频下行统计 (Video Downlink Statistics)\n"
       "├─ Resolution: —\n"
       "├─ Receive Bitrate: 900 kbps\n"
       "├─ Decode Frame Rate: 24 fps\n"
       "├─ Render Frame Rate: 23 fps\n"
       "├─ Video Packet Loss: —\n"
       "└─ End-to-End Delay: 180 ms"},
      {QuvaEnvironment::china,
       "视频上行统计 (Video Uplink Statistics)\n"
       "├─ 分辨率：1920 × 1080\n"
       "├─ 发送码率：1200 kbps\n"
       "├─ 采集帧率：30 fps\n"
       "├─ 编码帧率：29 fps\n"
       "├─ 发送帧率：—\n"
       "└─ 视频丢包率：2 %",
       "视频下行统计 (Video Downlink Statistics)\n"
       "├─ 分辨率：—\n"
       "├─ 接收码率：900 kbps\n"
       "├─ 解码帧率：24 fps\n"
       "├─ 渲染帧率：23 fps\n"
       "├─ 视频丢包率：—\n"
       "└─ 端到端时延：180 ms"},
  };
  for (const auto& c : cases) {
    // The message functions take no language argument and read the environment from the shared
    // state, so the update has to come before each pair of calls.
    QuvaLoggerState::shared().update(QuvaLoggerOption::performance, c.environment);
    EXPECT_EQ(RtcStatsLogger::uplinkVideoStatisticsMessage(uplink), c.uplink);
    EXPECT_EQ(RtcStatsLogger::downlinkVideoStatisticsMessage(downlink), c.downlink);
  }
}

// Half a resolution would mislead a reader of the log, so one absent side turns the whole text
// into a dash.
TEST_F(RtcStatsLoggerTest, ResolutionNeedsBothSides) {
  EXPECT_EQ(RtcStatsLogger::resolution(1920, 1080), "1920 × 1080");
  EXPECT_EQ(RtcStatsLogger::resolution(std::nullopt, 1080), "—");
  EXPECT_EQ(RtcStatsLogger::resolution(1920, std::nullopt), "—");
}

TEST_F(RtcStatsLoggerTest, WritesDebugRecordsOnlyWithThePerformanceOption) {
  // The business option alone must not let statistics through, even though a logger is active and
  // the sink is installed.
  QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::global);
  RtcStatsLogger::logUplinkVideoStatistics({});
  RtcStatsLogger::logDownlinkVideoStatistics({});
  EXPECT_TRUE(sink_->records().empty());

  QuvaLoggerState::shared().update(QuvaLoggerOption::performance, QuvaEnvironment::global);
  // Empty statistics are still logged once the option is on; absent values do not suppress a
  // record.
  RtcStatsLogger::logUplinkVideoStatistics({});
  RtcStatsLogger::logDownlinkVideoStatistics({});
  const auto records = sink_->records();
  // Exactly two also proves that the two calls made under the business option were dropped and not
  // queued for later. ASSERT guards the indexing below.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, orvina::platform::LogType::debug);
  // rfind with position 0 can match only at the start, so this is a prefix check; the values after
  // the title are left to the message test.
  EXPECT_EQ(records[0].text.rfind("[Quva][RTC] 视频上行统计 (Video Uplink Statistics)\n", 0), 0u) << records[0].text;
  EXPECT_EQ(records[1].text.rfind("[Quva][RTC] 视频下行统计 (Video Downlink Statistics)\n", 0), 0u) << records[1].text;
}

}  // namespace
}  // namespace quva
