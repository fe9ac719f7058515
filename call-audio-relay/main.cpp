// CallAudioRelay: the desktop host's companion for LINE call audio. Chooses its mode from the first
// argument and exits with the mode's status; see Relay/Entry/EntryModes.h.

#include "Relay/Entry/EntryModes.h"
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"
#include "Relay/Status/VirtualStatus.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"

#include <csignal>
#include <string>
#include <vector>

namespace {

// The program's identity, carried inside the executable (readelf -p .orvina_info CallAudioRelay).
[[gnu::used, gnu::section(".orvina_info")]] const char kInformation[] =
    R"({"CFBundleExecutable":"CallAudioRelay","CFBundleIdentifier":"com.orvinalabs.call-audio-relay",)"
    R"("CFBundleName":"Orvina LINE Audio","CFBundlePackageType":"APPL","CFBundleShortVersionString":"1.0.0",)"
    R"("CFBundleVersion":"1","LSBackgroundOnly":true,"LSMinimumSystemVersion":"13.0",)"
    R"("NSMicrophoneUsageDescription":"Orvina 使用真实麦克风采集我方语音，并测试 LINE 虚拟音频通道。",)"
    R"("NSAudioCaptureUsageDescription":"Orvina 仅采集 LINE 通话声音，用于实时语音翻译。"})";

[[noreturn]] void unavailable() { throw orvina::relay::BridgeFailure(orvina::relay::codes::modeUnavailable); }

}  // namespace

int main(int argc, char** argv) {
  using namespace orvina::relay;
  // A host that closes its end of standard output must not kill the relay in the middle of a line.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  RelayModes modes;
  modes.selfTest = [] { unavailable(); };
  modes.virtualStatus = [] { return virtualStatus(*PipeWireAudioHal::connect()); };
  modes.probeVirtualRoute = []() -> orvina::json::Json { unavailable(); };
  modes.platformSupported = [] { return PipeWireAudioHal::connect()->isConnected(); };
  modes.runBridge = [] { unavailable(); };
  return runEntry(arguments, modes, ProtocolOutput::shared());
}
