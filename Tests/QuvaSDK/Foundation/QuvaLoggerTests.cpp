/*
 * Checks when a log record is written, how its text is laid out, and which language its labels
 * use. The enabled options and environment live in one process-wide state, and records go to a
 * process-wide sink, which the fixture replaces with a capturing one. A write passes the option
 * gate, runs the producer to build the text, prefixes its lines, and then meets the sink's own
 * filter by type. Because both globals are shared, every test has to leave them reset.
 */
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using orvina::platform::CapturingLogSink;
using orvina::platform::LogType;

class QuvaLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { orvina::platform::setProcessLogSink(sink_); }
  void TearDown() override {
    // Switches all options off again. The test that expects silence before any client sets options
    // depends on this when it runs after others in the same process.
    QuvaLoggerState::shared().update({}, QuvaEnvironment::china);
    orvina::platform::setProcessLogSink(nullptr);
  }

  std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
  QuvaLogger logger_{"API"};
};

TEST_F(QuvaLoggerTest, OptionGateDecidesWhetherTheProducerRuns) {
  struct Case {
    const char* name;
    QuvaLoggerOption enabled;
    QuvaLoggerOption record;
    bool written;
  };
  // A record passes only when all of its options are enabled, so an "all" record is dropped while
  // only business is on. An empty record is dropped even with everything enabled, though an empty
  // set would pass a plain subset check.
  const Case cases[] = {
      {"logging off", {}, QuvaLoggerOption::business, false},
      {"business record, business on", QuvaLoggerOption::business, QuvaLoggerOption::business, true},
      {"performance record, business on", QuvaLoggerOption::business, QuvaLoggerOption::performance, false},
      {"all record, business on", QuvaLoggerOption::business, QuvaLoggerOption::all, false},
      {"all record, all on", QuvaLoggerOption::all, QuvaLoggerOption::all, true},
      {"performance record, all on", QuvaLoggerOption::all, QuvaLoggerOption::performance, true},
      {"empty record, all on", QuvaLoggerOption::all, {}, false},
  };
  for (const auto& c : cases) {
    sink_->clear();
    QuvaLoggerState::shared().update(c.enabled, QuvaEnvironment::china);
    // Counting calls shows that a dropped record costs nothing: its producer is not run, and a
    // written one runs exactly once.
    int calls = 0;
    logger_.write(QuvaLogger::Level::info, [&] { ++calls; return std::string("m"); }, c.record);
    EXPECT_EQ(calls, c.written ? 1 : 0) << c.name;
    EXPECT_EQ(sink_->records().size(), c.written ? 1u : 0u) << c.name;
  }
}

TEST_F(QuvaLoggerTest, NothingIsWrittenBeforeAnyClientSetsOptions) {
  bool called = false;
  logger_.write(QuvaLogger::Level::error, [&] { called = true; return std::string("m"); }, QuvaLoggerOption::business);
  EXPECT_FALSE(called);
}

// A prefix follows every newline, so "a\n" ends in a prefix with nothing after it, and a blank
// line in the middle keeps its own.
TEST_F(QuvaLoggerTest, PrefixesEveryLine) {
  EXPECT_EQ(logger_.formattedMessage("one"), "[Quva][API] one");
  EXPECT_EQ(logger_.formattedMessage(""), "[Quva][API] ");
  EXPECT_EQ(logger_.formattedMessage("a\n"), "[Quva][API] a\n[Quva][API] ");
  EXPECT_EQ(logger_.formattedMessage("a\n\nb"), "[Quva][API] a\n[Quva][API] \n[Quva][API] b");
}

TEST_F(QuvaLoggerTest, LevelsMapToPlatformTypesAndEntriesNameTheSubsystem) {
  QuvaLoggerState::shared().update(QuvaLoggerOption::all, QuvaEnvironment::china);
  // Four levels fold into three platform types: warning is written as error, so the two cannot be
  // told apart by type.
  const std::pair<QuvaLogger::Level, LogType> cases[] = {{QuvaLogger::Level::debug, LogType::debug},
                                                         {QuvaLogger::Level::info, LogType::info},
                                                         {QuvaLogger::Level::warning, LogType::error},
                                                         {QuvaLogger::Level::error, LogType::error}};
  for (const auto& [level, type] : cases) {
    sink_->clear();
    logger_.write(level, [] { return std::string("x"); }, QuvaLoggerOption::business);
    ASSERT_EQ(sink_->records().size(), 1u);
    EXPECT_EQ(sink_->records()[0].type, type);
    EXPECT_EQ(sink_->records()[0].subsystem, "ai.quva.QuvaSDK");
    // The category is fixed; the logger's own name, "API", shows up in the line prefix instead.
    EXPECT_EQ(sink_->records()[0].category, "QuvaSDK");
  }
}

// The option gate runs before the producer and the sink's type filter after it, so a type disabled
// in the sink still pays for building the text.
TEST_F(QuvaLoggerTest, DisabledPlatformTypeIsDroppedAfterTheTextIsBuilt) {
  QuvaLoggerState::shared().update(QuvaLoggerOption::all, QuvaEnvironment::china);
  sink_->setEnabled(LogType::debug, false);
  bool called = false;
  logger_.write(QuvaLogger::Level::debug, [&] { called = true; return std::string("x"); }, QuvaLoggerOption::business);
  EXPECT_TRUE(called);
  EXPECT_TRUE(sink_->records().empty());
}

// Passed to write as a function, not as a finished string, so the labels are picked under the
// environment in force at each write.
std::string failedRequestRecord() {
  return LogRecord("POST /session 失败 (Request Failed)")
      .field(log_labels::duration, "834 ms")
      .field(log_labels::reason,
             ErrorMessageFormatter::format(QuvaError(QuvaErrorCode::networkError, "offline")))
      .text();
}

TEST_F(QuvaLoggerTest, RecordLayoutInBothLanguages) {
  QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::china);
  logger_.write(QuvaLogger::Level::error, failedRequestRecord, QuvaLoggerOption::business);
  QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::global);
  logger_.write(QuvaLogger::Level::error, failedRequestRecord, QuvaLoggerOption::business);

  const auto texts = sink_->texts();
  ASSERT_EQ(texts.size(), 2u);
  // The last field gets the closing branch and earlier ones the open branch. Only labels and their
  // colons follow the environment: the title and the formatted error read the same in both
  // languages.
  EXPECT_EQ(texts[0],
            "[Quva][API] POST /session 失败 (Request Failed)\n"
            "[Quva][API] ├─ 耗时：834 ms\n"
            "[Quva][API] └─ 原因：offline（NETWORK_ERROR）");
  EXPECT_EQ(texts[1],
            "[Quva][API] POST /session 失败 (Request Failed)\n"
            "[Quva][API] ├─ Duration: 834 ms\n"
            "[Quva][API] └─ Reason: offline（NETWORK_ERROR）");
}

TEST_F(QuvaLoggerTest, BareFieldsAndTitles) {
  QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::global);
  EXPECT_EQ(LogRecord::title("上传失败", "Upload Failed"), "上传失败 (Upload Failed)");
  // A bare field has no label. The text has no "[Quva]" prefix either, since the logger adds that
  // when it writes.
  EXPECT_EQ(LogRecord("声网 RTC 错误 (Agora RTC Error)").bare("17").text(), "声网 RTC 错误 (Agora RTC Error)\n└─ 17");
  EXPECT_EQ(LogRecord("t").text(), "t");
}

// A logger keeps no copy of the settings. This one is made before either update, yet it writes the
// English "Size:" label of the latest one.
TEST_F(QuvaLoggerTest, LaterStateSwitchesLabelsOfExistingLoggers) {
  const QuvaLogger storage("Storage");  // made while the first client's settings held
  QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::china);
  QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::global);
  storage.write(QuvaLogger::Level::info,
                [] { return LogRecord("t").field(log_labels::size, "1.0 KB").text(); },
                QuvaLoggerOption::business);
  EXPECT_EQ(sink_->texts(), std::vector<std::string>{"[Quva][Storage] t\n[Quva][Storage] └─ Size: 1.0 KB"});
}

}  // namespace
}  // namespace quva
