/*
 * Checks how calls are recognised from the audio streams that processes hold open, and how a
 * monitor turns that into events. The first tests take the separate steps: which owners have a
 * confirmed call, which executables belong to LINE, and which application owns a stream. The later
 * ones drive a CallMonitor through fake hardware, a fake process list and a manual clock, so time
 * moves only when a test moves it. The fixture is also the monitor's delegate and logs its
 * callbacks, which makes their order testable.
 */
#include "Platform/Async/ManualClock.h"
#include "Relay/Calls/CallMonitor.h"
#include "Relay/Calls/LineAudioProcess.h"
#include "Relay/Calls/LineIdentity.h"
#include "Relay/Routing/AudioDevice.h"
#include "RelayPlatform/Fake/FakeAudioHal.h"
#include "Support/FakeRunningProcesses.h"

#include <gtest/gtest.h>

namespace orvina::relay {
namespace {

using namespace std::chrono_literals;

using testing::FakeRunningProcesses;

// Input and output may come from different processes as long as both carry the same owner. Pids
// 101 and 102 with owner 100 make one call, while 101 of owner 100 recording and 201 of owner 200
// playing make none. Owners come back in ascending order, whatever the order of the streams.
TEST(LineAudioProcessTest, ConfirmedCallsNeedInputAndOutputOfOneOwner) {
  struct Case {
    const char* name;
    std::vector<LineAudioProcess> processes;
    std::vector<std::int32_t> owners;
  };
  const Case cases[] = {
      {"line_child_process_call", {{1, 101, 100, true, false}, {2, 102, 100, false, true}}, {100}},
      {"line_account_call_isolation", {{1, 101, 100, true, false}, {3, 201, 200, false, true}}, {}},
      {"one_process_doing_both", {{1, 300, 300, true, true}}, {300}},
      {"owners_ascending", {{1, 9, 900, true, true}, {2, 5, 50, true, true}}, {50, 900}},
      {"nothing_running", {{1, 101, 100, false, false}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LineAudioProcess::confirmedCalls(c.processes), c.owners) << c.name;
}

// Which executables are LINE's: its own programs inside its install folder, never a folder that only
// happens to be called "line".
TEST(LineAudioProcessTest, LineExecutables) {
  struct Case {
    RunningProcess process;
    bool line;
  };
  // A macOS bundle is matched by its location, so the entry without an executable still counts.
  // The trailing true marks a Wine process, whose paths and names are compared without regard to
  // case. The launcher counts in both the install folder and bin, but LINE.exe is accepted in bin
  // or below it and not in the install folder itself.
  const Case cases[] = {
      {{1, 0, "/opt/LINE", "LINE"}, true},
      {{1, 0, "/home/u/.local/share/LINE/bin", "LINE"}, true},
      {{1, 0, "/home/u/LINE/bin/current", "LINE"}, true},
      {{1, 0, "/Applications/LINE.app"}, true},
      {{1, 0, "/Applications/line.app/Contents/MacOS", "LINE"}, true},
      {{1, 0, "c:/users/u/AppData/Local/LINE/bin/current", "LINE.exe", true}, true},
      {{1, 0, "C:/Users/u/appdata/local/line/bin", "line.EXE", true}, true},
      {{1, 0, "c:/users/u/AppData/Local/LINE", "LineLauncher.exe", true}, true},
      {{1, 0, "c:/users/u/AppData/Local/LINE/bin", "LineLauncher.exe", true}, true},
      {{1, 0, "/home/line/bin", "softphone"}, false},             // a user called line
      {{1, 0, "/home/line/apps/softphone", "softphone"}, false},
      {{1, 0, "/home/line", "LINE"}, false},                    // folder not LINE's: case counts on Linux
      {{1, 0, "/opt/line", "line"}, false},
      {{1, 0, "/opt/LINE", "player"}, false},                   // another program in the folder
      {{1, 0, "/opt/lines", "LINE"}, false},
      {{1, 0, "/opt/LINE/lib", "LINE"}, false},
      {{1, 0, "c:/users/line/Downloads", "LINE.exe", true}, false},
      {{1, 0, "c:/users/u/AppData/Local/LINE", "LINE.exe", true}, false},
      {{1, 0, "c:/users/u/AppData/Local/LINE/bin", "LineCall.exe", true}, false},
      {{1, 0, "/opt/LINE/bin", "LINE.exe"}, false},             // a Windows name outside Wine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_identity::isLineExecutable(c.process), c.line) << c.process.location << "/" << c.process.executable;
  }
}

// How an audio stream's process is attributed to a LINE application.
TEST(LineAudioProcessTest, OwnershipRules) {
  struct Case {
    const char* name;
    std::vector<RunningProcess> running;
    HalProcess stream;
    std::optional<std::int32_t> owner;  // none: not LINE's
  };
  // app and secondApp share a folder and differ only in pid, while otherApp sits in a folder of
  // its own.
  const RunningProcess app{100, 1, "/opt/LINE", "LINE"};
  const RunningProcess macApp{100, 1, "/Applications/LINE.app"};
  const RunningProcess secondApp{200, 1, "/opt/LINE", "LINE"};
  const RunningProcess otherApp{400, 1, "/home/u/Apps/LINE", "LINE"};
  const RunningProcess wineLauncher{120, 1, "c:/users/u/AppData/Local/LINE", "LineLauncher.exe", true};
  // Ownership climbs the parent chain: 102 started by 101, itself started by 100, belongs to 100.
  // Without such a parent, a LINE bundle id leads to the one running application, but with two
  // candidates the stream's own process 150 becomes the owner. Pid 0 gives no owner, even with
  // LINE's bundle id.
  const Case cases[] = {
      {"application_itself", {app}, {1, 100, "", true, false}, 100},
      {"helper_below_the_bundle", {macApp, {101, 1, "/Applications/LINE.app/Contents/Helpers"}},
       {1, 101, "", true, false}, 100},
      {"helper_started_by_the_application", {app, secondApp, {101, 200, "/opt/LINE", "LINE"}},
       {1, 101, "", true, false}, 200},
      {"helper_program_started_by_the_application", {app, {101, 100, "/usr/bin", "pacat"}}, {1, 101, "", false, true}, 100},
      {"helper_of_a_helper", {app, {101, 100, "/usr/bin", "sh"}, {102, 101, "/usr/bin", "parec"}},
       {1, 102, "", true, false}, 100},
      {"child_bundle_id_with_one_application", {app, {150, 1, "/usr/libexec"}},
       {1, 150, "jp.naver.line.mac.helper", true, false}, 100},
      {"child_bundle_id_with_two_applications", {app, otherApp, {150, 1, "/usr/libexec"}},
       {1, 150, "JP.NAVER.LINE.MAC.helper", true, false}, 150},
      {"another_instance_is_its_own_application", {app, secondApp, {300, 1, "/opt/LINE", "LINE"}},
       {1, 300, "", true, false}, 300},
      {"bundle_id_only", {{150, 1, "/usr/bin"}}, {1, 150, "jp.naver.line.mac", false, true}, 150},
      {"wine_launcher", {wineLauncher}, {1, 120, "", true, false}, 120},
      {"wine_line_started_by_the_launcher",
       {wineLauncher, {121, 120, "c:/users/u/AppData/Local/LINE/bin/current", "LINE.exe", true}},
       {1, 121, "", true, false}, 120},
      {"not_line", {app, {500, 1, "/usr/bin"}}, {1, 500, "org.example.player", true, true}, std::nullopt},
      {"softphone_of_a_user_called_line", {{500, 1, "/home/line/bin", "softphone"}}, {1, 500, "", true, true},
       std::nullopt},
      {"player_beside_line_not_started_by_it", {app, {500, 1, "/usr/bin", "pacat"}}, {1, 500, "", true, true},
       std::nullopt},
      {"lookalike_folder", {{500, 1, "/opt/lines", "LINE"}}, {1, 500, "", true, true}, std::nullopt},
      {"unreadable_pid", {app}, {1, 0, "jp.naver.line.mac", true, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeAudioHal hal;
    hal.setProcesses({c.stream});
    FakeRunningProcesses running;
    running.processes = c.running;
    const auto found = LineAudioProcess::all(hal, running);
    // Asserted rather than expected, because a wrong size must leave the test before found[0] is
    // read from an empty list.
    ASSERT_EQ(found.size(), c.owner ? 1u : 0u) << c.name;
    if (c.owner) {
      // The stream's object id 1 and its two running flags must come through unchanged; only the
      // owner is worked out.
      EXPECT_EQ(found[0], (LineAudioProcess{1, c.stream.pid, *c.owner, c.stream.runningInput, c.stream.runningOutput}))
          << c.name;
    }
  }
}

class CallMonitorTest : public ::testing::Test, public CallMonitor::Delegate {
 protected:
  CallMonitorTest() {
    // Both processes are LINE applications, so a stream of pid 100 or 200 is its own owner. This
    // body runs after the monitor member is built, so the monitor has to read the fakes when it
    // polls, not when it is constructed.
    running.processes = {{100, 1, "/opt/LINE", "LINE"}, {200, 1, "/srv/LINE", "LINE"}};
    hal.setDevices({FakeAudioHal::device(7, ownVirtualDeviceUid, ownVirtualDeviceName, 2, 2, transport::virtualDevice)});
  }

  // Shares one log with send, so a test can check that capture stops before the end of a call is
  // sent.
  void stopCapture() override { log.push_back("stop-capture"); }
  void send(const json::Json& event) override { log.push_back(json::dumpSorted(event)); }
  // A missing route is logged as an empty string, so a poll that finds none still leaves an entry.
  void virtualRouteSeen(const std::optional<VirtualRoute>& route) override {
    routes.push_back(route ? route->render.uid : std::string());
  }

  // Recording and playing sit on two separate streams of the same pid, so the monitor has to join
  // them by owner to see a call.
  void callOf(std::int32_t owner, bool recording, bool playing) {
    hal.setProcesses({{1, owner, "", recording, false}, {2, owner, "", false, playing}});
  }
  // Takes an absolute uptime and advances the clock by the difference, so a test should name its
  // times in rising order.
  void pollAt(double uptimeSeconds) {
    const auto target = platform::Clock::TimePoint(std::chrono::duration_cast<platform::Clock::Duration>(
        std::chrono::duration<double>(uptimeSeconds)));
    clock.advance(target - clock.now());
    monitor.poll();
  }

  FakeAudioHal hal;
  FakeRunningProcesses running;
  platform::ManualClock clock;
  std::vector<std::string> log;
  std::vector<std::string> routes;
  // Declared last because its initializer uses the members above, and members are built in
  // declaration order and destroyed in reverse.
  CallMonitor monitor{hal, running, clock, *this};
};

TEST_F(CallMonitorTest, AnnouncesOnTheSecondConsecutivePoll) {
  callOf(100, true, true);
  pollAt(1000.0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(monitor.candidatePid(), 100);
  pollAt(1000.5);
  ASSERT_EQ(log.size(), 1u);
  // The clock has not moved since the poll, so this wall time equals the one in the event.
  const auto wall = clock.wallMilliseconds();
  EXPECT_EQ(log[0], R"({"active":true,"detectedAt":)" + std::to_string(wall) + R"(,"processId":100,"type":"call-state"})");
  EXPECT_EQ(monitor.callPid(), 100);
  EXPECT_EQ(monitor.candidateCount(), 0);
}

// A candidate's count belongs to one owner: the switch from 100 to 200 restarts it at 1, and a
// poll without a call sets it back to 0. The poll at 1001.5 is therefore a first sighting again
// and announces nothing.
TEST_F(CallMonitorTest, CandidateChangesOrVanishes) {
  callOf(100, true, true);
  pollAt(1000.0);
  callOf(200, true, true);
  pollAt(1000.5);  // another owner: candidate again, count 1
  EXPECT_EQ(monitor.candidatePid(), 200);
  EXPECT_EQ(monitor.candidateCount(), 1);
  callOf(200, true, false);
  pollAt(1001.0);  // no call: idle
  EXPECT_EQ(monitor.candidatePid(), 0);
  EXPECT_EQ(monitor.candidateCount(), 0);
  callOf(200, true, true);
  pollAt(1001.5);
  EXPECT_TRUE(log.empty());
}

// The idle time runs from the first poll without audio, at 10.0. At 11.0 it is 1.0 second and the
// call stands; at 11.5 it reaches exactly 1.5 and the call ends, so the limit is inclusive.
TEST_F(CallMonitorTest, EndsAfterOneAndAHalfSecondsIdleWithCaptureStoppedFirst) {
  callOf(100, true, true);
  pollAt(9.0);
  pollAt(9.5);
  log.clear();
  callOf(100, false, false);
  pollAt(10.0);
  pollAt(10.5);
  pollAt(11.0);
  EXPECT_TRUE(log.empty());
  pollAt(11.5);
  EXPECT_EQ(log, (std::vector<std::string>{"stop-capture", R"({"active":false,"processId":100,"type":"call-state"})"}));
  EXPECT_EQ(monitor.callPid(), 0);
}

TEST_F(CallMonitorTest, ShortSilenceKeepsTheCallAndOtherOwnersAreIgnored) {
  callOf(100, true, true);
  pollAt(20.0);
  pollAt(20.5);
  log.clear();
  callOf(100, false, false);
  pollAt(21.0);
  pollAt(21.5);
  hal.setProcesses({{1, 100, "", false, true}, {3, 200, "", true, true}});  // one side of 100 resumes
  pollAt(22.0);
  hal.setProcesses({{3, 200, "", true, true}});
  pollAt(22.5);
  pollAt(23.5);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(monitor.callPid(), 100);
  pollAt(24.0);
  // The end of a call writes two entries, so pid 200 has not been announced in the same poll.
  EXPECT_EQ(log.size(), 2u);
}

// follow makes 200 the current call without a start event and without a stream of it being seen.
// The idle time starts at the first poll, 30.0, so a single further poll 1.5 seconds later ends
// the call: elapsed time counts, not the number of polls.
TEST_F(CallMonitorTest, FollowedOwnerEndsByTheSameRules) {
  monitor.follow(200);
  pollAt(30.0);
  pollAt(31.5);
  EXPECT_EQ(log, (std::vector<std::string>{"stop-capture", R"({"active":false,"processId":200,"type":"call-state"})"}));
}

// The route goes to the delegate even with no call, and again on a poll where the device has gone.
TEST_F(CallMonitorTest, EveryPollReportsTheRoute) {
  pollAt(40.0);
  hal.setDevices({});
  pollAt(40.5);
  EXPECT_EQ(routes, (std::vector<std::string>{ownVirtualDeviceUid, ""}));
}

}  // namespace
}  // namespace orvina::relay
