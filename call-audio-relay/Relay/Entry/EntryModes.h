#pragma once

#include "Platform/Json/JsonText.h"
#include "Relay/Output/ProtocolOutput.h"

#include <functional>
#include <span>
#include <string>

namespace orvina::relay {

// The relay's modes, as the entry point runs them. A mode fails by throwing BridgeFailure.
struct RelayModes {
  // Sends its own result line on success.
  std::function<void()> selfTest;
  std::function<json::Json()> virtualStatus;
  std::function<json::Json()> probeVirtualRoute;
  // The bridge's platform gate: the system is one the relay supports.
  std::function<bool()> platformSupported;
  // The audio service can be reached (it may take a moment to start with the session); when it cannot,
  // bridge mode fails with a retryable "macos_audio_service_unavailable". Optional.
  std::function<bool()> audioServiceReachable;
  // Bridge mode; normally ends the process itself.
  std::function<void()> runBridge;
};

// Chooses the mode from the first argument after the program name (`arguments` excludes the program
// name; a missing first argument counts as empty), runs it, writes a failure as one "bridge-error"
// line and returns the exit status. Main thread only.
int runEntry(std::span<const std::string> arguments, const RelayModes& modes, ProtocolOutput& output);

}  // namespace orvina::relay
