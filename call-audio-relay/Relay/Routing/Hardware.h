#pragma once

#include "Relay/Audio/AudioHal.h"
#include "Relay/Audio/DeviceFormat.h"
#include "Relay/Routing/AudioDevice.h"

#include <optional>
#include <string>
#include <vector>

namespace orvina::relay::hardware {

// Device enumeration and route choice over the audio HAL. Stateless; any thread (the bridge strand
// or, in the one-shot modes, the main thread).

// The alive devices that have a uid, in the system's list order. Never fails.
std::vector<AudioDevice> devices(const AudioHal& hal);

// The first duplex device of the most preferred provider ("Orvina", "BlackHole", "VB-CABLE",
// "Soundflower", "Loopback"); an output-only and an input-only device are never paired.
std::optional<VirtualRoute> virtualRoute(const std::vector<AudioDevice>& devices);

// Physical candidates: no provider, neither aggregate nor virtual transport, at least one channel in
// the direction; in list order.
std::vector<AudioDevice> physicalCandidates(const std::vector<AudioDevice>& devices, bool input);

// The physical device of `uid` (no fallback when it is absent), or for an empty uid the system
// default `defaultDevice` when it is a candidate, else the first candidate. Fails with
// "no_usable_physical_microphone" (input) or "no_usable_physical_speaker" (output).
AudioDevice physical(const std::vector<AudioDevice>& devices, bool input, const std::string& uid,
                     AudioObjectId defaultDevice);
// The same with the HAL's current default device.
AudioDevice physical(const AudioHal& hal, const std::vector<AudioDevice>& devices, bool input, const std::string& uid);

}  // namespace orvina::relay::hardware
