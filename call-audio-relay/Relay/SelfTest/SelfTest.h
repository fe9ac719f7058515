#pragma once

#include "Relay/Output/ProtocolOutput.h"

#include <functional>

namespace orvina::relay {

// The offline self test: fourteen checks of the relay's decision logic on built-in fixtures (route
// and device choice, PCM, resampling, the ring, tone detection, the tap description, call
// confirmation). Touches no audio device. Sends {"type":"self-test","success":true,"checks":14}, or
// fails with "self_test_failed:<first failing check>" (a device choice's own code in checks 3 and 4).
// Check 12 ("process_isolation") also runs `tapIsolation` when given: the platform's own check that
// a tap takes the audio of exactly the chosen processes. Main thread only.
void runSelfTest(ProtocolOutput& output, const std::function<bool()>& tapIsolation = {});

}  // namespace orvina::relay
