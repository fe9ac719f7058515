// Runs the relay's PipeWire audio HAL against the session's real PipeWire daemon (scripts/test.sh
// starts one). Skipped when no daemon can be reached.

#include "Platform/Async/ManualClock.h"
#include "Relay/Audio/DeviceStream.h"
#include "Relay/Calls/CallMonitor.h"
#include "Relay/Calls/LineAudioProcess.h"
#include "Relay/Routing/Hardware.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "RelayPlatform/Procfs/ProcfsRunningProcesses.h"
#include "Support/LineCallProcess.h"
#include "Support/Polling.h"
#include "Support/ScopedVirtualDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

namespace orvina::relay {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::LineCallProcess;

// Gives each test its own connection to the daemon and a virtual device whose ports are ready, so
// the tests can use the device without waiting for it.
class PipeWireIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal = PipeWireAudioHal::connect();
    // The skip leaves SetUp at once, so no device is created, and the test body does not run.
    if (!hal->isConnected()) GTEST_SKIP() << "PipeWire is not reachable (scripts/test.sh starts a daemon)";
    device = std::make_unique<testing::ScopedVirtualDevice>(ownVirtualDeviceUid, ownVirtualDeviceName);
    ASSERT_TRUE(device->created());
    // The node's ports appear once the session manager has configured it.
    ASSERT_TRUE(eventually([&] {
      const auto own = ownDevice();
      return own && own->inputChannels > 0 && own->outputChannels > 0;
    }));
  }

  // Asks the HAL again on each call, since channel counts change while the device is being set up,
  // and searches by uid because the object id is not known beforehand. Empty while the device is
  // not listed.
  std::optional<AudioDevice> ownDevice() const {
    for (const auto& listed : hardware::devices(*hal)) {
      if (listed.uid == ownVirtualDeviceUid) return listed;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the virtual device goes before this connection
  // does.
  std::unique_ptr<PipeWireAudioHal> hal;
  std::unique_ptr<testing::ScopedVirtualDevice> device;
};

// The call monitor's thread and the bridge's strand read the HAL at the same time. Each read waits
// for the daemon's answer to its own round trip; a wait that took a later answer for its own missed
// it and sat out the whole timeout (seconds without capture drains).
TEST_F(PipeWireIntegrationTest, ConcurrentReadsEachGetTheirAnswer) {
  // A separate connection with a timeout far longer than a read should take, so that a lost answer
  // cannot be confused with a busy machine.
  const auto shared = PipeWireAudioHal::connect(std::chrono::seconds(60));
  ASSERT_TRUE(shared->isConnected());
  std::atomic<long long> slowest{0};
  const auto reader = [&] {
    for (int i = 0; i < 100; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto devices = shared->devices();
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      long long seen = slowest.load();
      // Keeps the largest time seen by both threads. A failed exchange loads the current value
      // into seen, so the loop ends once this time is stored or the other thread has stored one at
      // least as long.
      while (spent.count() > seen && !slowest.compare_exchange_weak(seen, spent.count())) {
      }
      if (devices.empty()) ADD_FAILURE() << "a read found no devices";
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  first.join();
  second.join();
  // A lost answer costs the whole 60 s timeout; an answered read takes milliseconds even under load.
  EXPECT_LT(slowest.load(), 30000) << "a read waited for an answer that had already come";
}

TEST_F(PipeWireIntegrationTest, ListsTheCreatedVirtualDeviceAsTheRoute) {
  const auto own = ownDevice();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, ownVirtualDeviceName);
  EXPECT_EQ(own->inputChannels, 2);
  EXPECT_EQ(own->outputChannels, 2);
  EXPECT_EQ(own->transport, transport::virtualDevice);
  const auto route = hardware::virtualRoute(hardware::devices(*hal));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->provider, "Orvina");
  EXPECT_EQ(route->render.uid, ownVirtualDeviceUid);
  const auto format = hardware::format(*hal, own->id, true);
  EXPECT_EQ(format.channelsPerFrame, 2u);
  EXPECT_GT(format.sampleRate, 0);
}

TEST_F(PipeWireIntegrationTest, StatusModeReportsTheDevice) {
  std::FILE* pipe = ::popen(CALL_AUDIO_RELAY_PATH " --virtual-audio-status", "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // The child is closed before anything is asserted, so it is waited for even when it printed
  // nothing.
  const int status = ::pclose(pipe);
  ASSERT_TRUE(read);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The whole line is compared, so the alphabetical order of the keys and the closing newline are
  // part of what is checked.
  EXPECT_EQ(std::string(line),
            R"({"captureDevice":"Orvina Virtual Audio","captureDeviceId":"orvina-virtual-audio","checked":true,)"
            R"("installed":true,"provider":"Orvina","renderDevice":"Orvina Virtual Audio",)"
            R"("renderDeviceId":"orvina-virtual-audio","success":true,"supported":true,"type":"virtual-audio-status"})"
            "\n");
}

TEST_F(PipeWireIntegrationTest, PlayedAudioComesBackAtTheVirtualDeviceInput) {
  const auto own = ownDevice();
  ASSERT_TRUE(own);
  DeviceStream render(*hal, own->id, false);
  DeviceStream capture(*hal, own->id, true);
  // The buffer holds as many samples as the rate. The sine advances 0.13 radians a sample, which
  // at 48000 Hz is 0.13 * 48000 / 6.283, about 993 Hz. Its peak of 0.3 is three times the 0.1 that
  // the check below asks for.
  std::vector<float> tone(static_cast<std::size_t>(render.format().sampleRate));
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(0.13 * static_cast<double>(i)));
  // The tone is queued before either stream starts, and the capture starts before the render, so
  // that the beginning of the sound is not missed.
  render.ring().append(tone);
  capture.start();
  render.start();
  float loudest = 0;
  EXPECT_TRUE(eventually([&] {
    // drain empties the ring, so the peak has to be kept across the repeated tries.
    for (const float sample : capture.ring().drain()) loudest = std::max(loudest, std::fabs(sample));
    return loudest > 0.1f;
  })) << "loudest " << loudest;
  render.stop();
  capture.stop();
  // Nothing recorded may be left in the ring after the stop, or a later start would begin with old
  // sound.
  EXPECT_EQ(capture.ring().count(), 0u);
}

// Writes captures being stopped and events being sent into one log, so the test can check their
// order as well as their content. Sorted keys make the text of an event predictable.
struct RecordingDelegate final : CallMonitor::Delegate {
  std::vector<std::string> log;
  void stopCapture() override { log.push_back("stop-capture"); }
  void send(const json::Json& event) override { log.push_back(json::dumpSorted(event)); }
  void virtualRouteSeen(const std::optional<VirtualRoute>&) override {}
};

TEST_F(PipeWireIntegrationTest, APlayingAndRecordingLineProcessIsACall) {
  ProcfsRunningProcesses processes;
  LineCallProcess line(ownVirtualDeviceUid);
  ASSERT_GT(line.pid(), 0);
  std::vector<LineAudioProcess> found;
  // The streams show up in the graph some time after the process starts, so the search is repeated
  // until exactly this one pid counts as a call. The last result stays in found for the checks
  // below.
  ASSERT_TRUE(eventually([&] {
    found = LineAudioProcess::all(*hal, processes);
    return LineAudioProcess::confirmedCalls(found) == std::vector<std::int32_t>{line.pid()};
  })) << "LINE processes seen: " << found.size();
  for (const auto& process : found) {
    EXPECT_EQ(process.pid, line.pid());
    EXPECT_EQ(process.ownerPid, line.pid());
  }

  // Time passes for the monitor only when the test advances this clock, so its delays do not
  // depend on how fast the machine is.
  platform::ManualClock clock;
  RecordingDelegate delegate;
  CallMonitor monitor(*hal, processes, clock, delegate);
  monitor.poll();
  clock.advance(500ms);
  monitor.poll();
  // Two polls 500 ms apart yield a single event: the call is announced once, not on every poll.
  ASSERT_EQ(delegate.log.size(), 1u);
  EXPECT_NE(delegate.log[0].find(R"("active":true)"), std::string::npos);
  EXPECT_NE(delegate.log[0].find(R"("processId":)" + std::to_string(line.pid())), std::string::npos);

  line.stop();
  // The monitor must not be polled until the streams have left the graph, or it would still see
  // the call.
  ASSERT_TRUE(eventually([&] { return LineAudioProcess::all(*hal, processes).empty(); }));
  monitor.poll();
  clock.advance(1500ms);
  monitor.poll();
  // The end of the call adds two entries, and the capture is stopped before the host is told that
  // the call is over.
  ASSERT_EQ(delegate.log.size(), 3u);
  EXPECT_EQ(delegate.log[1], "stop-capture");
  EXPECT_EQ(delegate.log[2], R"({"active":false,"processId":)" + std::to_string(line.pidAtStart()) + R"(,"type":"call-state"})");
}

}  // namespace
}  // namespace orvina::relay
