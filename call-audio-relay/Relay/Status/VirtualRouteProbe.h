#pragma once

#include "Platform/Json/JsonText.h"
#include "Relay/Audio/AudioHal.h"
#include "Relay/Calls/RunningProcesses.h"

#include <chrono>
#include <functional>
#include <span>

namespace orvina::relay {

// Whether `samples` at `rate` carry a tone of `frequency`: at least 256 samples, a level of at least
// 0.005, and an amplitude of at least 0.003 in a single-bin Fourier transform at the frequency.
bool probeMatches(std::span<const float> samples, double rate, double frequency);

// Proves the virtual route end to end: plays 0.45 s of a quiet 997 Hz tone into the route's render
// side and listens for it on its capture side, in 100 ms spans of `wait`, until the player has played
// it out and the tone was heard or 400 ms more passed (1.2 s at most on an idle machine), and
// never for more than 6 s. Returns the "virtual-route-probe" line ("success" false
// with "virtual_audio_probe_signal_missing" when the tone was not heard). Fails with
// "virtual_audio_call_active" during a LINE call, "virtual_audio_route_unavailable" without a route,
// or a stream's failure. `wait` sleeps in the program. Main thread only;
// both streams are stopped before it returns.
json::Json probeVirtualRoute(AudioHal& hal, const RunningProcesses& processes,
                             const std::function<void(std::chrono::milliseconds)>& wait);

}  // namespace orvina::relay
