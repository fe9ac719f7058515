// CallAudioRelay: the desktop host's companion for LINE call audio. Chooses its mode from the first
// argument and exits with the mode's status; see Relay/Entry/EntryModes.h.

#include "Relay/Bridge/BridgeMode.h"
#include "Relay/Entry/EntryModes.h"
#include "Relay/SelfTest/SelfTest.h"
#include "Relay/Status/VirtualRouteProbe.h"
#include "Relay/Status/VirtualStatus.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "RelayPlatform/PipeWire/PipeWireGraph.h"
#include "RelayPlatform/PipeWire/RoutingGuardian.h"
#include "RelayPlatform/Procfs/ProcfsRunningProcesses.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

// The program's identity, carried inside the executable (readelf -p .orvina_info CallAudioRelay).
[[gnu::used, gnu::section(".orvina_info")]] const char kInformation[] =
    R"({"CFBundleExecutable":"CallAudioRelay","CFBundleIdentifier":"com.orvinalabs.call-audio-relay",)"
    R"("CFBundleName":"Orvina LINE Audio","CFBundlePackageType":"APPL","CFBundleShortVersionString":"1.0.0",)"
    R"("CFBundleVersion":"1","LSBackgroundOnly":true,"LSMinimumSystemVersion":"13.0",)"
    R"("NSMicrophoneUsageDescription":"Orvina 使用真实麦克风采集我方语音，并测试 LINE 虚拟音频通道。",)"
    R"("NSAudioCaptureUsageDescription":"Orvina 仅采集 LINE 通话声音，用于实时语音翻译。"})";

}  // namespace

int main(int argc, char** argv) {
  using namespace orvina::relay;
  // A host that closes its end of standard output must not kill the relay in the middle of a line.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Bridge mode may mute LINE: its guardian is forked first, while the process has one thread, and
  // outlives the HAL.
  const bool bridgeMode = arguments.empty() || arguments.front().empty();
  const std::unique_ptr<pipewire::RoutingGuardian> guardian = bridgeMode ? pipewire::RoutingGuardian::start() : nullptr;
  std::unique_ptr<PipeWireAudioHal> connected;
  const auto hal = [&connected, &guardian]() -> PipeWireAudioHal& {
    if (!connected) {
      connected = PipeWireAudioHal::connect();
      connected->setRoutingGuardian(guardian.get());
    }
    return *connected;
  };
  const ProcfsRunningProcesses processes;
  ProtocolOutput& output = ProtocolOutput::shared();

  RelayModes modes;
  modes.selfTest = [&output] { runSelfTest(output, [] { return pipewire::tapTakesOnlyListedProcesses(); }); };
  modes.virtualStatus = [&] { return virtualStatus(hal()); };
  modes.probeVirtualRoute = [&] {
    return probeVirtualRoute(hal(), processes, [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); });
  };
  // Every Linux the relay builds on is supported; the audio service may still be starting with the
  // session, so it is given a few seconds.
  modes.platformSupported = [] { return true; };
  modes.audioServiceReachable = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!hal().isConnected() && !hal().reconnect()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
  };
  modes.runBridge = [&] { runBridge(hal(), processes, STDIN_FILENO, STDOUT_FILENO); };
  return runEntry(arguments, modes, output);
}
