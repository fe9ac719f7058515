#include "Relay/Entry/EntryModes.h"

#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"

namespace orvina::relay {
namespace {

json::Json bridgeError(const std::string& error) {
  return json::Json{{"type", "bridge-error"}, {"success", false}, {"error", error}};
}

int runMode(const std::string& mode, const RelayModes& modes, ProtocolOutput& output) {
  if (mode == "--self-test") {
    modes.selfTest();
    return 0;
  }
  if (mode == "--virtual-audio-status") {
    output.send(modes.virtualStatus());
    return 0;
  }
  if (mode == "--probe-virtual-route") {
    const json::Json result = modes.probeVirtualRoute();
    output.send(result);
    const auto success = result.is_object() ? result.find("success") : result.end();
    return success != result.end() && success->is_boolean() && success->get<bool>() ? 0 : 1;
  }
  if (mode.empty()) {
    if (!modes.platformSupported()) {
      output.send(json::Json{{"type", "bridge-error"},
                             {"success", false},
                             {"retryable", false},
                             {"error", codes::platformUnsupported}});
      return 1;
    }
    if (modes.audioServiceReachable && !modes.audioServiceReachable()) {
      output.send(json::Json{{"type", "bridge-error"},
                             {"success", false},
                             {"retryable", true},
                             {"error", codes::audioServiceUnavailable}});
      return 1;
    }
    modes.runBridge();
    return 0;
  }
  throw BridgeFailure(codes::commandUnknown);
}

}  // namespace

int runEntry(std::span<const std::string> arguments, const RelayModes& modes, ProtocolOutput& output) {
  const std::string mode = arguments.empty() ? std::string() : arguments.front();
  try {
    return runMode(mode, modes, output);
  } catch (const BridgeFailure& failure) {
    output.send(bridgeError(failure.description()));
    return 1;
  }
}

}  // namespace orvina::relay
