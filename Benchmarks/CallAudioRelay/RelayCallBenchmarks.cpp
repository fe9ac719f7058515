// The CallAudioRelay executable in a call, as a host runs it: a PulseAudio LINE (pacat under a ".../LINE/LINE"
// shell) plays to a test sound card on a real PipeWire daemon, the relay captures it in 20 ms chunks, and
// a host reads every line at once; with a second argument of 1 the host also plays 200 ms of audio
// every 200 ms into the call and to the user, as a translating host does. Reports, per run of a call, the largest step of "capturedAt" between
// consecutive far-end chunks (a hole in the audio the host gets), the chunks lost to sequence gaps,
// and the relay's own CPU time per second of the call. Skipped without a daemon and its PulseAudio
// server (scripts/test.sh shows how to start a private one).

#include "Platform/Text/Text.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Routing/AudioDevice.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "Support/PulseLineCall.h"
#include "Support/RelayProcess.h"
#include "Support/ScopedSoundCard.h"
#include "Support/ScopedVirtualDevice.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvina::relay {
namespace {

using namespace std::chrono_literals;

// User and system CPU seconds of a process so far; -1 when unreadable.
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long user = 0;
  long long system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoll(field);
    if (index == 15) {
      system = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of all of a process's threads so far, from the scheduler's nanosecond counts (a finer
// measure than the clock ticks of /proc/<pid>/stat); threads that ended are not counted.
double threadCpuSecondsOf(pid_t pid) {
  double seconds = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0;
    if (schedstat >> nanoseconds) seconds += nanoseconds / 1e9;
  }
  return seconds;
}

void BM_RelayCallChunkGaps(benchmark::State& state) {
  if (!PipeWireAudioHal::connect()->isConnected() || !testing::PulseLineCall::serverReachable()) {
    state.SkipWithError("no PipeWire daemon with a PulseAudio server");
    return;
  }
  const auto callLength = std::chrono::seconds(state.range(0));
  const bool hostPlays = state.range(1) != 0;
  testing::ScopedSoundCard soundCard;
  testing::ScopedVirtualDevice route(ownVirtualDeviceUid, ownVirtualDeviceName);
  // 200 ms of a quiet tone at 16 kHz, as the host plays it.
  std::vector<float> speech(3200);
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<float>(0.1 * std::sin(0.2 * static_cast<double>(i)));
  const std::string speechData = text::base64Encode(pcm::encode(speech));
  testing::PulseLineCall line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  double largestStep = 0;
  double cpuPerSecond = 0;
  std::int64_t lost = 0;
  std::int64_t chunks = 0;
  for (auto _ : state) {
    testing::RelayProcess relay;
    const auto call = relay.waitFor([&](const json::Json& l) {
      return l.value("type", "") == "call-state" && l.value("active", false) && l.value("processId", 0) == line.pid();
    }, 0, 20s);
    if (!call) {
      state.SkipWithError("the call was not announced");
      return;
    }
    relay.send({{"type", "start-capture"}, {"commandId", "start"}, {"chunkMilliseconds", 20}});
    const auto first = relay.waitFor([](const json::Json& l) { return l.value("type", "") == "audio-chunk"; }, 0, 20s);
    if (!first) {
      state.SkipWithError("no chunk came");
      return;
    }
    const double cpuBefore = cpuSecondsOf(relay.pid());
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start; next < start + callLength; next += 200ms) {
      if (hostPlays) {
        for (const char* type : {"inject-remote-audio", "play-local-audio"}) {
          relay.send({{"type", type}, {"commandId", type}, {"sampleRate", 16000}, {"data", speechData}});
        }
      }
      std::this_thread::sleep_until(next + 200ms);
    }
    const double cpu = cpuSecondsOf(relay.pid()) - cpuBefore;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    relay.closeInput();
    relay.waitForExit();
    std::int64_t previousAt = -1;
    std::int64_t previousSequence = -1;
    for (const auto& l : relay.lines()) {
      if (l.value("type", "") != "audio-chunk" || l.value("side", "") != "remote") continue;
      const auto at = l["capturedAt"].get<std::int64_t>();
      const auto sequence = l["sequence"].get<std::int64_t>();
      if (previousAt >= 0) {
        largestStep = std::max(largestStep, static_cast<double>(at - previousAt));
        lost += sequence - previousSequence - 1;
      }
      previousAt = at;
      previousSequence = sequence;
      ++chunks;
    }
    cpuPerSecond = std::max(cpuPerSecond, cpu / elapsed);
  }
  state.counters["largest_step_ms"] = benchmark::Counter(largestStep);
  state.counters["lost_chunks"] = benchmark::Counter(static_cast<double>(lost));
  state.counters["remote_chunks"] = benchmark::Counter(static_cast<double>(chunks));
  state.counters["worst_relay_cpu_percent"] = benchmark::Counter(100 * cpuPerSecond);
}
// Five calls: the holes seen by hosts came about once in five calls.
BENCHMARK(BM_RelayCallChunkGaps)->Args({20, 0})->Args({20, 1})->Iterations(5)->Unit(benchmark::kSecond);

// The relay's cost of a capture against PipeWire's own recorder of the same stream: a PulseAudio LINE
// plays, the relay captures it (and the microphone) in 80 ms chunks for a host that reads every
// line, and beside it pw-record records LINE's stream to a file. The graph runs at the cycle of the
// argument (clock.force-quantum, in frames at 48 kHz). Reports both processes' CPU per second of
// wall time over the same 20 s, and the relay's over pw-record's.
void BM_RelayCaptureCpuAgainstPwRecord(benchmark::State& state) {
  if (!PipeWireAudioHal::connect()->isConnected() || !testing::PulseLineCall::serverReachable() ||
      testing::PulseLineCall::run("(command -v pw-record && command -v pw-metadata) | wc -l") != "2\n") {
    state.SkipWithError("no PipeWire daemon with a PulseAudio server, pw-record and pw-metadata");
    return;
  }
  const auto quantum = std::to_string(state.range(0));
  testing::PulseLineCall::run("pw-metadata -n settings 0 clock.force-quantum " + quantum + " >/dev/null");
  testing::ScopedSoundCard soundCard;
  testing::PulseLineCall line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  const auto folder = std::filesystem::temp_directory_path() / ("relay-capture-cpu-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  double relayPercent = 0;
  double recorderPercent = 0;
  for (auto _ : state) {
    testing::RelayProcess relay;
    const auto call = relay.waitFor([&](const json::Json& l) {
      return l.value("type", "") == "call-state" && l.value("active", false) && l.value("processId", 0) == line.pid();
    }, 0, 20s);
    relay.send({{"type", "start-capture"}, {"commandId", "start"}, {"chunkMilliseconds", 80}});
    const auto first = relay.waitFor([](const json::Json& l) { return l.value("type", "") == "audio-chunk"; }, 0, 20s);
    if (!call || !first) {
      state.SkipWithError("the relay did not capture the call");
      break;
    }
    const auto recording = folder / "line.wav";
    const pid_t recorder = ::fork();
    if (recorder == 0) {
      ::execlp("pw-record", "pw-record", "--target", "LINE-call", recording.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(2s);  // both settled
    const double relayBefore = threadCpuSecondsOf(relay.pid());
    const double recorderBefore = threadCpuSecondsOf(recorder);
    const auto sizeBefore = std::filesystem::file_size(recording);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    relayPercent = 100 * (threadCpuSecondsOf(relay.pid()) - relayBefore) / elapsed;
    recorderPercent = 100 * (threadCpuSecondsOf(recorder) - recorderBefore) / elapsed;
    const bool recorded = std::filesystem::file_size(recording) > sizeBefore;
    ::kill(recorder, SIGTERM);
    ::waitpid(recorder, nullptr, 0);
    relay.closeInput();
    relay.waitForExit();
    if (!recorded) {
      state.SkipWithError("pw-record recorded nothing of LINE's stream");
      break;
    }
  }
  testing::PulseLineCall::run("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  state.counters["relay_cpu_percent"] = benchmark::Counter(relayPercent);
  state.counters["pw_record_cpu_percent"] = benchmark::Counter(recorderPercent);
  state.counters["relay_over_pw_record"] = benchmark::Counter(recorderPercent > 0 ? relayPercent / recorderPercent : 0);
}
BENCHMARK(BM_RelayCaptureCpuAgainstPwRecord)->Arg(512)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvina::relay
