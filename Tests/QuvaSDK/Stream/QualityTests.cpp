/*
 * Checks adaptive quality from the bottom up. A QualityDirection turns a run of network samples
 * into a proposal and takes the outcome back through complete(), which settles its level and opens
 * time windows that hold back the next proposal. QualityHistory reads back the last level per
 * model and direction for an hour. The controller joins the two: it prepares both directions from
 * the history, writes completed levels to it, and relays statistics, network quality and alarms to
 * listeners. Times are passed in or come from a clock the test advances, so no test waits for real
 * time.
 */
#include "QuvaSDK/Stream/QualityController.h"

#include "StreamTestSupport.h"

namespace quva {
namespace {

using namespace std::chrono_literals;
using L = RealtimeQualityLevel;
using Q = RealtimeNetworkQualityLevel;

RealtimeVideoFormat baseline(std::int64_t width, std::int64_t height, std::optional<std::int64_t> minimum = std::nullopt) {
  RealtimeVideoFormat f;
  f.width = width;
  f.height = height;
  f.fps = 30;
  f.minimumBitrate = minimum;
  return f;
}

// Feeds one sample a second from `from`, each observed at its own time; returns the last proposal.
std::optional<L> feed(QualityDirection& direction, Q quality, int count, double& time) {
  std::optional<L> proposal;
  // The caller's time moves on by a second per sample, so consecutive calls carry one run on: four
  // samples from 10 leave it at 14, where the fifth is taken.
  for (int i = 0; i < count; ++i, time += 1) proposal = direction.observe(quality, time, time);
  return proposal;
}

TEST(QualityDirectionTest, RunsProposeAndNeutralOrStaleSamplesBreakThem) {
  QualityDirection up(baseline(1920, 1080), false, 200000, L::l2);
  double t = 10;
  EXPECT_EQ(feed(up, Q::good, 4, t), std::nullopt);
  EXPECT_EQ(feed(up, Q::excellent, 1, t), L::l1);  // the fifth good sample
  EXPECT_EQ(feed(up, Q::good, 1, t), L::l1);        // proposing again until completed

  // Three bad samples in a row are needed to go down, against five good ones to go up; veryBad
  // counts as bad.
  QualityDirection down(baseline(1920, 1080), true, 0, L::l2);
  t = 10;
  EXPECT_EQ(feed(down, Q::bad, 2, t), std::nullopt);
  EXPECT_EQ(feed(down, Q::unknown, 1, t), std::nullopt);  // neutral: the run starts over
  EXPECT_EQ(feed(down, Q::veryBad, 2, t), std::nullopt);
  EXPECT_EQ(feed(down, Q::good, 1, t), std::nullopt);  // a good sample clears the bad run
  EXPECT_EQ(feed(down, Q::bad, 2, t), std::nullopt);
  EXPECT_EQ(feed(down, Q::bad, 1, t), L::l3);

  // An older sample is ignored, counters untouched; a 6 s gap starts the run over.
  QualityDirection gap(baseline(1920, 1080), true, 0, L::l2);
  t = 10;
  feed(gap, Q::bad, 2, t);
  // The last sample was at 11, so one taken at 5 is dropped, and the one at 12 still completes the
  // run as its third.
  EXPECT_EQ(gap.observe(Q::bad, 5, t), std::nullopt);
  EXPECT_EQ(gap.observe(Q::bad, t, t), L::l3);
  QualityDirection restarted(baseline(1920, 1080), true, 0, L::l2);
  t = 10;
  feed(restarted, Q::bad, 2, t);
  // feed left the time at 12 with its last sample at 11, so the next is taken at 17. It counts as
  // the first of a new run, and l3 comes at 19.
  t += 5;  // the next sample comes 6 s after the last
  EXPECT_EQ(feed(restarted, Q::bad, 1, t), std::nullopt);
  EXPECT_EQ(feed(restarted, Q::bad, 2, t), L::l3);
  // A sample taken more than 5 s before now, or from the future, proposes nothing.
  QualityDirection stale(baseline(1920, 1080), true, 0, L::l2);
  // Three bad samples would be enough for a proposal, but each is 6 s old when observed.
  for (double s = 0; s < 3; ++s) EXPECT_EQ(stale.observe(Q::bad, 100 + s, 106 + s), std::nullopt);
  EXPECT_EQ(stale.observe(Q::bad, 200, 199), std::nullopt);
}

// A change is followed by up to three periods: a short settle window, a 20 s probe window after an
// upgrade and, if a downgrade falls inside that, 60 s without upgrades.
TEST(QualityDirectionTest, CompletionSettlesProbesAndHoldsOffUpgrades) {
  QualityDirection down(baseline(1920, 1080), true, 0, L::l3);
  double t = 96;
  down.complete(L::l2, true, 100);  // upgrade at 100: probing until 120
  EXPECT_EQ(down.level(), L::l2);
  t = 100;
  EXPECT_EQ(feed(down, Q::bad, 4, t), std::nullopt) << "the settle window only resets";
  down.complete(L::l3, true, 110);  // downgrade inside the probe window: no upgrade before 170
  t = 115;
  EXPECT_EQ(feed(down, Q::good, 10, t), std::nullopt);
  t = 165;
  // The gap since 124 starts a new run, which has its five good samples at 169; only the hold-off
  // from 110 to 170 stands in the way.
  EXPECT_EQ(feed(down, Q::good, 5, t), std::nullopt) << "169 is still inside the hold-off";
  EXPECT_EQ(feed(down, Q::good, 1, t), L::l2) << "170";

  QualityDirection late(baseline(1920, 1080), true, 0, L::l3);
  late.complete(L::l2, true, 100);
  late.complete(L::l3, true, 125);  // after the probe window: no hold-off
  // The upgrade comes with the fifth good sample, at 134, since the downgrade at 125 lay past the
  // probe window that ended at 120.
  t = 130;
  EXPECT_EQ(feed(late, Q::good, 5, t), L::l2);

  QualityDirection failed(baseline(1920, 1080), true, 0, L::l3);
  // A failed change leaves the level where it was, yet the five good samples from 101 to 105 still
  // propose nothing.
  failed.complete(L::l2, false, 100);
  EXPECT_EQ(failed.level(), L::l3);
  t = 101;
  EXPECT_EQ(feed(failed, Q::good, 5, t), std::nullopt) << "the failed change still opened the settle window";
}

TEST(QualityDirectionTest, SearchSkipsEqualFormatsAndStopsAtTheEnds) {
  QualityDirection up(baseline(640, 360), false, 200000, L::l2);
  double t = 10;
  // At 640x360 the uplink formats of l2 and l3 are both 640x360 at 24 fps, so a move to l3 would
  // change nothing. l4 differs by dropping to 20 fps.
  EXPECT_EQ(feed(up, Q::bad, 3, t), L::l4);  // l3 has l2's format
  QualityDirection best(baseline(1920, 1080), false, 200000, L::l1);
  t = 10;
  EXPECT_EQ(feed(best, Q::good, 6, t), std::nullopt);
  QualityDirection worst(baseline(1920, 1080), true, 0, L::l5);
  t = 10;
  EXPECT_EQ(feed(worst, Q::bad, 4, t), std::nullopt);
}

TEST(QualityHistoryTest, EntriesYoungerThanAnHourAreUsed) {
  auto store = std::make_shared<orvina::platform::InMemoryKeyValueStore>();
  const QualityHistory history("q2.1", store);
  EXPECT_EQ(history.key(false), "quva.quality.agora.q2.1.uplink");
  EXPECT_EQ(history.key(true), "quva.quality.agora.q2.1.downlink");
  const double now = 1'800'000'000;
  struct Case {
    const char* name;
    nlohmann::json level;
    nlohmann::json time;
    L expected;
  };
  // Unusable entries read as l2, so a stored 4 shows whether an entry was accepted. The age limit
  // is strict: 3599 s is used, 3600 s is not.
  const Case cases[] = {
      {"3599 s old", 4, now - 3599, L::l4}, {"3600 s old", 4, now - 3600, L::l2},
      {"time 0", 4, 0, L::l2},              {"future", 4, now + 1, L::l2},
      {"level 0", 0, now - 10, L::l2},      {"level 6", 6, now - 10, L::l2},
      {"not a number", "4", now - 10, L::l2}, {"time not a number", 4, "soon", L::l2},
      {"fraction", 3.5, now - 10, L::l2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->set(history.key(true), c.level);
    store->set(history.key(true) + ".time", c.time);
    EXPECT_EQ(history.read(true, now), c.expected);
  }
  EXPECT_EQ(history.read(false, now), L::l2);  // nothing written
}

class QualityControllerTest : public testing::StreamFixture {
 protected:
  std::shared_ptr<orvina::platform::InMemoryKeyValueStore> store_ = std::make_shared<orvina::platform::InMemoryKeyValueStore>();
  std::shared_ptr<QualityController> quality_ = QualityController::make(rtc_, store_, io_.get_executor(), clock_);
  // History entries are stamped with wall time, while samples are judged on the monotonic time of
  // uptime(), so the tests need both.
  double wallNow() const { return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count(); }
  double uptime() const { return std::chrono::duration<double>(clock_.now().time_since_epoch()).count(); }
};

TEST_F(QualityControllerTest, PreparationStartsFromTheHistoryAndWritesOnlyWhenAdaptive) {
  EXPECT_EQ(quality_->proposeQuality({Q::bad, Q::bad}, uptime()), QualityChange{}) << "nothing before preparation";
  // The last argument turns adaptation off: both directions start at l1, and the completion below
  // writes no history.
  auto plain = quality_->prepareQuality(baseline(1920, 1080), "q2.1", 200000, false);
  EXPECT_EQ(plain.uplinkLevel, L::l1);
  EXPECT_EQ(plain.downlinkLevel, L::l1);
  quality_->completeQuality(true, L::l2, true);
  EXPECT_FALSE(store_->get("quva.quality.agora.q2.1.downlink"));

  auto fresh = quality_->prepareQuality(baseline(1920, 1080), "q2.1", 200000, true);
  EXPECT_EQ(fresh.uplinkLevel, L::l2);  // no history
  EXPECT_EQ(fresh.downlinkLevel, L::l2);
  quality_->completeQuality(true, L::l4, true);
  EXPECT_EQ(store_->get("quva.quality.agora.q2.1.downlink"), nlohmann::json(4));
  EXPECT_EQ(store_->get("quva.quality.agora.q2.1.downlink.time"), nlohmann::json(wallNow()));
  EXPECT_EQ(quality_->prepareQuality(baseline(1920, 1080), "q2.1", 200000, true).downlinkLevel, L::l4);
  // The entry written above is now exactly 3600 s old and no longer used.
  clock_.advance(3600s);
  EXPECT_EQ(quality_->prepareQuality(baseline(1920, 1080), "q2.1", 200000, true).downlinkLevel, L::l2);

  // A minimum bitrate the level's policy maximum cannot reach walks towards l1.
  store_->set("quva.quality.agora.q2.1.uplink", 4);
  store_->set("quva.quality.agora.q2.1.uplink.time", wallNow() - 1);
  // The history says l4. A minimum of 2000 moves the uplink one level up to l3, while 9000 carries
  // it to l1, where the walk ends.
  EXPECT_EQ(quality_->prepareQuality(baseline(1920, 1080, 2000), "q2.1", 200000, true).uplinkLevel, L::l3);
  EXPECT_EQ(quality_->prepareQuality(baseline(1920, 1080, 9000), "q2.1", 200000, true).uplinkLevel, L::l1);

  quality_->resetQuality();
  EXPECT_EQ(quality_->proposeQuality({Q::bad, Q::bad}, uptime()), QualityChange{}) << "nothing after a reset";
}

TEST_F(QualityControllerTest, ListenersStatisticsAndAlarms) {
  std::vector<std::string> calls;
  quality_->setUplinkStatisticsListener(
      [&](const std::optional<UplinkVideoStatistics>& s) { calls.push_back(s ? "uplink" : "uplink cleared"); });
  quality_->setDownlinkStatisticsListener(
      [&](const std::optional<DownlinkVideoStatistics>& s) { calls.push_back(s ? "downlink " + s->userID : "downlink cleared"); });
  quality_->setNetworkQualityListener([&](const RealtimeNetworkQuality&) { calls.push_back("quality"); });
  quality_->setAdaptiveListener([&](const RealtimeNetworkQuality& q, double at) {
    EXPECT_EQ(q.downlink, Q::veryBad);
    EXPECT_EQ(at, uptime());
    calls.push_back("adaptive");
  });
  std::optional<RealtimePerformanceAlarm> alarm;
  quality_->setPerformanceAlarmListener([&](const RealtimePerformanceAlarm& a) { alarm = a; });

  quality_->setUplinkVideoStatisticsEnabled(true);
  quality_->setUplinkVideoStatisticsEnabled(false);
  quality_->setDownlinkVideoStatisticsUser("bot");
  poll();
  EXPECT_EQ(calls, (std::vector<std::string>{"uplink cleared", "downlink cleared"}));
  calls.clear();

  // Of the three statistics events one gets through: uplink is off, and "someone" is not the
  // watched user. For the quality sample, the adaptive listener is called before the plain one.
  rtc_->emitUplinkStatistics({});  // switched off
  rtc_->emitDownlinkStatistics({"someone"});
  rtc_->emitDownlinkStatistics({"bot"});
  rtc_->emitNetworkQuality(RtcQualityLevel::good, RtcQualityLevel::veryBad);
  // A rate of 0 leaves the alarm without a suggested format; the 15 below gives one.
  rtc_->emitPerformanceAlarm(true, 640, 360, 0);
  poll();
  EXPECT_EQ(calls, (std::vector<std::string>{"downlink bot", "adaptive", "quality"}));
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->status, RealtimePerformanceStatus::limited);
  EXPECT_FALSE(alarm->suggestedVideoFormat);
  rtc_->emitPerformanceAlarm(false, 640, 360, 15);
  poll();
  EXPECT_EQ(alarm->status, RealtimePerformanceStatus::recovered);
  ASSERT_TRUE(alarm->suggestedVideoFormat);
  EXPECT_EQ(alarm->suggestedVideoFormat->fps, 15);
  EXPECT_EQ(alarm->suggestedVideoFormat->encoderPreference, RealtimeVideoEncoderPreference::maintainFramerate);
}

}  // namespace
}  // namespace quva
