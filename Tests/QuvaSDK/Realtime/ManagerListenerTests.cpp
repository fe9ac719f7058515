// The realtime manager's direct calls: its listener setters over the real quality controller and
// launch timing recorder, the frame interpolation switch, and the camera preset overload.

#include "ManagerHarness.h"

#include <functional>

namespace quva::testing {
namespace {

using Level = RtcQualityLevel;
using Record = std::function<void(std::string)>;

struct ListenerRow {
  const char* name;
  // The manager's setter with a listener that records what it hears, or with none for an empty record.
  std::function<boost::asio::awaitable<void>(QuvaRealtimeManager&, Record)> set;
  // One report of the RTC layer for this listener.
  std::function<void(ManagerHarness&)> report;
  // The statistics switching to another stream, which queues a clearing for the listener set then;
  // none for the listeners without statistics.
  std::function<void(ManagerHarness&)> switchStream;
  // What the listener records of the report.
  const char* heard;
};

const ListenerRow kRows[] = {
    {"uplink statistics",
     [](QuvaRealtimeManager& m, Record record) {
       QuvaRealtimeManaging::UplinkVideoStatisticsListener listener;
       if (record) listener = [record](const auto& s) { record(s ? "statistics" : "cleared"); };
       return m.setUplinkVideoStatisticsListener(std::move(listener));
     },
     [](ManagerHarness& h) { h.rtc->emitUplinkStatistics({}); },
     [](ManagerHarness& h) { h.realQuality->setUplinkVideoStatisticsEnabled(true); },
     "statistics"},
    {"downlink statistics",
     [](QuvaRealtimeManager& m, Record record) {
       QuvaRealtimeManaging::DownlinkVideoStatisticsListener listener;
       if (record) listener = [record](const auto& s) { record(s ? "statistics" : "cleared"); };
       return m.setDownlinkVideoStatisticsListener(std::move(listener));
     },
     [](ManagerHarness& h) { h.rtc->emitDownlinkStatistics({"bot-7"}); },
     [](ManagerHarness& h) { h.realQuality->setDownlinkVideoStatisticsUser("bot-7"); },
     "statistics"},
    {"network quality",
     [](QuvaRealtimeManager& m, Record record) {
       QuvaRealtimeManaging::NetworkQualityListener listener;
       if (record) listener = [record](const RealtimeNetworkQuality&) { record("quality"); };
       return m.setNetworkQualityListener(std::move(listener));
     },
     [](ManagerHarness& h) { h.rtc->emitNetworkQuality(Level::good, Level::bad); },
     {},
     "quality"},
    {"performance alarm",
     [](QuvaRealtimeManager& m, Record record) {
       QuvaRealtimeManaging::PerformanceAlarmListener listener;
       if (record) listener = [record](const RealtimePerformanceAlarm&) { record("alarm"); };
       return m.setPerformanceAlarmListener(std::move(listener));
     },
     [](ManagerHarness& h) { h.rtc->emitPerformanceAlarm(true, 640, 360, 15); },
     {},
     "alarm"},
};

// A listener replaces the one before it, including for a clearing still queued for the earlier
// one's stream, hears the RTC layer's reports, and none removes it.
TEST(RealtimeManagerListenerTest, EachSetterReplacesItsListenerAndNoneRemovesIt) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    ManagerHarness h;
    std::vector<std::string> first;
    std::vector<std::string> second;
    h.await(row.set(*h.manager, [&](std::string heard) { first.push_back(std::move(heard)); }));
    const auto replacing = h.start(row.set(*h.manager, [&](std::string heard) { second.push_back(std::move(heard)); }));
    if (row.switchStream) row.switchStream(h);
    h.poll();
    ASSERT_TRUE(replacing->done);
    row.report(h);
    h.poll();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, std::vector<std::string>{row.heard});

    h.await(row.set(*h.manager, {}));
    row.report(h);
    h.poll();
    EXPECT_EQ(second.size(), 1u);
  }
}

TEST(RealtimeManagerListenerTest, OnlyTheLastOfTwoLaunchTimingListenersHearsTheTiming) {
  ManagerHarness h;
  std::vector<RealtimeLaunchTiming> first;
  std::vector<RealtimeLaunchTiming> second;
  h.await(h.manager->setLaunchTimingListener([&](const RealtimeLaunchTiming& t) { first.push_back(t); }));
  h.await(h.manager->setLaunchTimingListener([&](const RealtimeLaunchTiming& t) { second.push_back(t); }));
  first.clear();  // each heard the snapshot of the moment it was set
  const auto heard = second.size();
  h.timing->begin();
  h.timing->beginSession();
  h.timing->finishSession();
  h.poll();
  EXPECT_TRUE(first.empty());
  ASSERT_GT(second.size(), heard);
  EXPECT_TRUE(second.back().sessionMs.has_value());
}

// The switch reaches the renderer; the manager's options keep the value it was made with.
TEST(RealtimeManagerListenerTest, TheInterpolationSwitchReachesTheRendererAndLeavesTheOptions) {
  ManagerHarness h;
  for (const bool enabled : {true, false}) {
    const auto switched = h.await(h.manager->setFrameInterpolationEnabled(enabled));
    ASSERT_FALSE(switched->error) << localizedDescription(switched->error);
    EXPECT_EQ(h.calls->back(), enabled ? "render.setFrameInterpolationEnabled:on" : "render.setFrameInterpolationEnabled:off");
    EXPECT_EQ(*h.await(h.manager->isFrameInterpolationEnabled())->value, enabled);
    EXPECT_FALSE(h.manager->options().isFrameInterpolationEnabled);
  }
}

TEST(RealtimeManagerListenerTest, ThePresetOverloadAsksForThePresetSizeAt30FpsKeepingTheFrameRate) {
  ManagerHarness h;
  h.media->nextStream = ManagerHarness::localStream(ManagerHarness::format(1152, 1536), ManagerHarness::camera());
  QuvaRealtimeManaging& manager = *h.manager;
  const auto created =
      h.await(manager.createLocalCameraStream(RealtimeCameraPreset::resolution1152x1536, std::nullopt, false, false));
  ASSERT_FALSE(created->error) << localizedDescription(created->error);
  EXPECT_EQ(h.media->requestedCameraFormats,
            (std::vector<RealtimeVideoFormat>{
                {1152, 1536, 30, std::nullopt, std::nullopt, RealtimeVideoEncoderPreference::maintainFramerate}}));
}

}  // namespace
}  // namespace quva::testing
