// The realtime manager's quality levels: manual changes, the level getters and adaptive steps
// driven by network samples through the real quality controller; and the orchestration's log
// records.

#include "ManagerHarness.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "Platform/Async/OneShot.h"

#include <functional>

namespace quva::testing {
namespace {

using State = RealtimeConnectionState;
using Level = RtcQualityLevel;

// Dereferences without a check, so it is called once generation has set up the directions. It
// returns a copy; call it again after a sample to see the new counts or level.
QualityDirection uplinkOf(ManagerHarness& h) { return *h.quality->qualityDirections().uplink; }
QualityDirection downlinkOf(ManagerHarness& h) { return *h.quality->qualityDirections().downlink; }

// The texts of the records whose title contains `title`.
std::vector<std::string> records(ManagerHarness& h, std::string_view title) {
  // The search covers the whole text, detail lines included, so "└─ Downlink: L" finds a record by
  // its second line.
  std::vector<std::string> found;
  for (const auto& text : h.logs.sink->texts()) {
    if (text.find(title) != std::string::npos) found.push_back(text);
  }
  return found;
}

// The options are part of the case because they go into the harness when it is made, before check
// runs. Their last flag is the one that turns adaptive quality on.
struct QualityCase {
  const char* name;
  RealtimeConfiguration options{RealtimeModel::q2_1, false, true};
  std::function<void(ManagerHarness&)> check;
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class ManagerQualityTest : public ::testing::TestWithParam<QualityCase> {};

TEST_P(ManagerQualityTest, Behaves) {
  // Each case gets its own harness, so sample counts, proposals and the clock start afresh.
  ManagerHarness h(GetParam().options);
  GetParam().check(h);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ManagerQualityTest,
    ::testing::Values(
        QualityCase{"manual change while connected but not generating is refused",
                    {RealtimeModel::q2_1, false, true},
                    [](ManagerHarness& h) {
                      const auto stream = h.createExternal(ManagerHarness::format(1920, 1080));
                      ASSERT_FALSE(h.await(h.manager->connect(stream))->error);
                      // Remembers how many formats the encoder has received so far, so the check
                      // below holds whatever connecting has already sent it.
                      const auto configured = h.encoding->formats.size();
                      EXPECT_EQ(quvaErrorOf(h.await(h.manager->setUplinkQualityLevel(RealtimeQualityLevel::l3))->error),
                                QuvaError(QuvaErrorCode::invalidConfiguration,
                                          "Quality levels can only be changed while generating"));
                      EXPECT_EQ(h.encoding->formats.size(), configured);
                    }},
        QualityCase{"levels are absent before connect and the directions' levels while generating",
                    {RealtimeModel::q2_1, false, true},
                    [](ManagerHarness& h) {
                      // There are two layers here: the star opens the result of the call, which
                      // succeeded, and the nullopt compared with it is the level that does not
                      // exist yet.
                      EXPECT_EQ(*h.await(h.manager->downlinkQualityLevel())->value, std::nullopt);
                      EXPECT_EQ(*h.await(h.manager->uplinkQualityLevel())->value, std::nullopt);
                      h.reachGenerating();
                      // Compared with the direction's own level rather than a fixed one, so the
                      // case does not depend on which level a generation starts at.
                      EXPECT_EQ(*h.await(h.manager->downlinkQualityLevel())->value, downlinkOf(h).level());
                      EXPECT_EQ(*h.await(h.manager->uplinkQualityLevel())->value, uplinkOf(h).level());
                    }},
        QualityCase{"a manual change while generating gives the encoder the level's format",
                    {RealtimeModel::q2_1, false, true},
                    [](ManagerHarness& h) {
                      h.reachGenerating(ManagerHarness::format(1920, 1080));
                      ASSERT_FALSE(h.await(h.manager->setUplinkQualityLevel(RealtimeQualityLevel::l3))->error);
                      // The level sets a size that keeps the source's shape: 1920x1080 and
                      // 1408x792 are both 16:9. The size depends on the source as well, since the
                      // same level turns 1728x972 into 1280x720 in the record test below.
                      EXPECT_EQ(sizeName(h.encoding->formats.back()), "1408x792");
                      EXPECT_EQ(h.encoding->formats.back().fps, 24);
                      EXPECT_EQ(*h.await(h.manager->uplinkQualityLevel())->value, RealtimeQualityLevel::l3);
                    }},
        QualityCase{"of two samples back to back only the first is processed",
                    {RealtimeModel::q2_1, false, true},
                    [](ManagerHarness& h) {
                      h.reachGenerating();
                      // No poll between the two, so the second arrives while the first is still
                      // pending. It is dropped, not queued: one proposal and a poor count of 1,
                      // not 2.
                      h.sample(Level::bad, Level::bad);
                      h.sample(Level::bad, Level::bad);
                      h.poll();
                      EXPECT_EQ(h.quality->proposals, 1);
                      EXPECT_EQ(uplinkOf(h).poorSamples(), 1);
                      // The flag is clear again: the next sample is processed.
                      h.sample(Level::bad, Level::bad);
                      h.poll();
                      EXPECT_EQ(h.quality->proposals, 2);
                    }},
        QualityCase{"a sample while another operation runs does not step and resets both counts",
                    {RealtimeModel::q2_1, false, true},
                    [](ManagerHarness& h) {
                      h.reachGenerating();
                      // Bad uplink with excellent downlink puts 1 into a different count on each
                      // side, so the reset below can be seen for both.
                      h.sample(Level::bad, Level::excellent);
                      h.poll();
                      ASSERT_EQ(uplinkOf(h).poorSamples(), 1);
                      ASSERT_EQ(downlinkOf(h).goodSamples(), 1);
                      // Holds an operation open for as long as the case needs it. The gate is
                      // shared because both the operation's coroutine and this lambda use it.
                      const auto gate = std::make_shared<orvina::platform::OneShot<bool>>();
                      const auto running = h.start(h.lifecycle->run<void>(
                          OperationKind::configuration, std::nullopt,
                          [gate](QuvaRealtimeLifecycleManager::Token) -> boost::asio::awaitable<void> {
                            co_await gate->wait();
                          }));
                      // Lets the operation reach its wait, so that it is running when the sample
                      // comes.
                      h.poll();
                      h.sample(Level::bad, Level::excellent);
                      h.poll();
                      // Still the one proposal of the first sample: the second was turned away
                      // before a step was worked out. The reset also forgets the last sample, not
                      // just the counts.
                      EXPECT_EQ(h.quality->proposals, 1);
                      EXPECT_EQ(uplinkOf(h).poorSamples(), 0);
                      EXPECT_EQ(downlinkOf(h).goodSamples(), 0);
                      EXPECT_EQ(uplinkOf(h).lastSample(), std::nullopt);
                      // Releases the operation, which has to end normally: the sample neither
                      // cancelled it nor made it fail.
                      gate->set(true);
                      h.poll();
                      EXPECT_TRUE(running->done && !running->error);
                    }},
        QualityCase{"a sample of an earlier generation applies nothing and keeps the counts",
                    {RealtimeModel::q2_1, false, true},
                    [](ManagerHarness& h) {
                      h.reachGenerating();
                      // Keeps the first generation's listener, so it can be called after a second
                      // generation has installed its own.
                      const auto earlier = h.quality->adaptiveListeners.back();
                      ASSERT_TRUE(earlier);
                      h.await(h.manager->disconnect());
                      const RealtimeMediaStream local{"stream-local", h.media->track};
                      ASSERT_FALSE(
                          h.await(h.manager->startGeneration(local, RealtimeContext{"prompt", std::nullopt}))->error);
                      // Makes sure a new task is running; otherwise the kept listener would still
                      // belong to the current generation and the case would prove nothing.
                      ASSERT_EQ(h.current().taskID, "task-2");
                      h.clock.advance(std::chrono::seconds(10));  // past the new levels' settle window
                      h.sample(Level::bad, Level::bad);
                      h.poll();
                      // Taken after the new generation has processed a sample of its own, so there
                      // is a count of 1 that the late sample could disturb.
                      const int proposals = h.quality->proposals;
                      ASSERT_EQ(uplinkOf(h).poorSamples(), 1);

                      // Moves the clock on and passes its current time, so the late sample is
                      // newer than the last one. What sets it apart is the generation its listener
                      // was made for.
                      h.clock.advance(std::chrono::seconds(1));
                      earlier({RealtimeNetworkQualityLevel::bad, RealtimeNetworkQualityLevel::bad},
                              std::chrono::duration<double>(h.clock.now().time_since_epoch()).count());
                      h.poll();
                      EXPECT_EQ(h.quality->proposals, proposals);
                      EXPECT_EQ(uplinkOf(h).poorSamples(), 1);
                    }},
        QualityCase{"with adaptive quality off samples change nothing and manual changes still work",
                    {RealtimeModel::q2_1, false, false},
                    [](ManagerHarness& h) {
                      h.reachGenerating(ManagerHarness::format(1920, 1080));
                      // The setter was called, but with an empty listener, so the quality
                      // controller has nobody to pass samples to.
                      ASSERT_FALSE(h.quality->adaptiveListeners.empty());
                      EXPECT_FALSE(h.quality->adaptiveListeners.back());
                      const auto before = uplinkOf(h).level();
                      // One processed sample would be enough to raise proposals above 0, as the
                      // back to back case shows, so the missing poll between these four does not
                      // weaken the check.
                      for (int i = 0; i < 4; ++i) h.sample(Level::bad, Level::bad);
                      h.poll();
                      EXPECT_EQ(h.quality->proposals, 0);
                      EXPECT_EQ(uplinkOf(h).level(), before);
                      ASSERT_FALSE(h.await(h.manager->setUplinkQualityLevel(RealtimeQualityLevel::l3))->error);
                      EXPECT_EQ(sizeName(h.encoding->formats.back()), "1408x792");
                    }},
        QualityCase{"a failing uplink apply does not keep the downlink apply of the same step",
                    {RealtimeModel::q2_1, false, true},
                    [](ManagerHarness& h) {
                      h.reachGenerating(ManagerHarness::format(1920, 1080));
                      const auto uplinkBefore = uplinkOf(h).level();
                      const auto downlinkBefore = downlinkOf(h).level();
                      // Set after generation has started, so the start itself is not affected and
                      // the first format to fail is that of the adaptive step.
                      h.encoding->failure = QuvaError(QuvaErrorCode::rtcError, "Encoder refused the format");
                      // Polls after each sample, since samples sent back to back would be dropped.
                      // The three together lead to one step, as the single failure record below
                      // shows.
                      for (int i = 0; i < 3; ++i) {
                        h.sample(Level::bad, Level::bad);
                        h.poll();
                      }
                      EXPECT_EQ(uplinkOf(h).level(), uplinkBefore);
                      // Raw values grow as quality falls, so a greater one means that the downlink
                      // stepped down while the uplink stayed at its level.
                      EXPECT_GT(rawValue(downlinkOf(h).level()), rawValue(downlinkBefore));
                      // The same step leaves two records, a failure for the uplink and an applied
                      // level for the downlink.
                      EXPECT_EQ(records(h, "Adaptive Quality Failed").size(), 1u);
                      EXPECT_EQ(records(h, "└─ Downlink: L").size(), 1u);
                      // The downlink level is applied by asking the room of the running task for
                      // another target size, a path that does not involve the failing encoder.
                      EXPECT_NE(std::find(h.calls->begin(), h.calls->end(), "room.changeTargetSize:task-1"),
                                h.calls->end());
                      EXPECT_EQ(h.current().connectionState, State::generating);
                    }}));

// The orchestration's own records, in both label languages.
TEST(RealtimeRecordCatalogueTest, OrchestrationRecords) {
  // act has to produce exactly one record containing title. The closing parenthesis in "(Adaptive
  // Quality)" matters: without it the title would also match "(Adaptive Quality Failed)".
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&)> act;
    const char* title;
    const char* china;
    const char* global;
  };
  // Neither number appears in the expected texts, which pins that the record shows just the code's
  // name and the message.
  const QuvaError sessionExpired(QuvaErrorCode::sessionError, "Session has expired", 40401, 410);
  const QuvaError refused(QuvaErrorCode::rtcError, "Encoder refused the format");
  const Case cases[] = {
      {"a level applied: the bare direction, level and size, the same in both languages",
       [](ManagerHarness& h) {
         h.reachGenerating(ManagerHarness::format(1728, 972));
         ASSERT_FALSE(h.await(h.manager->setUplinkQualityLevel(RealtimeQualityLevel::l3))->error);
       },
       "(Adaptive Quality)", "[Quva][Realtime] 自动调档 (Adaptive Quality)\n[Quva][Realtime] └─ Uplink: L3, 1280 × 720",
       "[Quva][Realtime] 自动调档 (Adaptive Quality)\n[Quva][Realtime] └─ Uplink: L3, 1280 × 720"},
      {"a level that failed: the bare formatted error",
       [refused](ManagerHarness& h) {
         // Generation is reached first and the encoder made to fail afterwards, so the one failure
         // record comes from the manual change. The caller still gets the same error that is
         // logged.
         h.reachGenerating(ManagerHarness::format(1920, 1080));
         h.encoding->failure = refused;
         EXPECT_EQ(quvaErrorOf(h.await(h.manager->setUplinkQualityLevel(RealtimeQualityLevel::l3))->error), refused);
       },
       "(Adaptive Quality Failed)",
       "[Quva][Realtime] 自动调档失败 (Adaptive Quality Failed)\n[Quva][Realtime] └─ Encoder refused the format（RTC_ERROR）",
       "[Quva][Realtime] 自动调档失败 (Adaptive Quality Failed)\n[Quva][Realtime] └─ Encoder refused the format（RTC_ERROR）"},
      {"a reported failure: code and message, no formatter suffix",
       [sessionExpired](ManagerHarness&) { QuvaRealtimeErrorManager::report(sessionExpired); },
       "(Realtime Service Error)",
       "[Quva][Realtime] 实时服务错误 (Realtime Service Error)\n[Quva][Realtime] ├─ 错误码：SESSION_ERROR\n"
       "[Quva][Realtime] └─ 信息：Session has expired",
       "[Quva][Realtime] 实时服务错误 (Realtime Service Error)\n[Quva][Realtime] ├─ Error Code: SESSION_ERROR\n"
       "[Quva][Realtime] └─ Message: Session has expired"},
  };
  for (const auto& c : cases) {
    for (const auto environment : {QuvaEnvironment::china, QuvaEnvironment::global}) {
      // A new harness for each pair of case and language, so the records of one run are not
      // counted in another.
      ManagerHarness h;
      // Comes before act, because the environment decides the label language of the records that
      // act produces.
      h.logs.use(environment, QuvaLoggerOption::business);
      c.act(h);
      std::vector<orvina::platform::CapturingLogSink::Record> matching;
      for (const auto& record : h.logs.sink->records()) {
        // Reaching generation may log other records too, so the one under test is picked out by
        // its title.
        if (record.text.find(c.title) != std::string::npos) matching.push_back(record);
      }
      // An ASSERT rather than an EXPECT, since the next line reads the first element, which must
      // exist.
      ASSERT_EQ(matching.size(), 1u) << c.name;
      // Compares the whole text, line breaks and branch signs included. The bilingual title is the
      // same in both environments; just labels such as "错误码" and "Error Code" differ.
      EXPECT_EQ(matching[0].text, environment == QuvaEnvironment::china ? c.china : c.global) << c.name;
    }
  }
}

}  // namespace
}  // namespace quva::testing
