#include "Relay/Routing/Hardware.h"

#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"

#include <algorithm>
#include <array>

namespace orvina::relay::hardware {

std::vector<AudioDevice> devices(const AudioHal& hal) {
  std::vector<AudioDevice> listed;
  for (const auto& device : hal.devices()) {
    if (device.uid.empty() || !device.alive) continue;
    listed.push_back(AudioDevice{device.id, device.uid, device.name, device.inputChannels, device.outputChannels,
                                 device.transport});
  }
  return listed;
}

std::optional<VirtualRoute> virtualRoute(const std::vector<AudioDevice>& devices) {
  static constexpr std::array<const char*, 5> preference{"Orvina", "BlackHole", "VB-CABLE", "Soundflower", "Loopback"};
  for (const char* label : preference) {
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& device) {
      return device.inputChannels > 0 && device.outputChannels > 0 && device.provider() == label;
    });
    if (found != devices.end()) return VirtualRoute{label, *found, *found};
  }
  return std::nullopt;
}

std::vector<AudioDevice> physicalCandidates(const std::vector<AudioDevice>& devices, bool input) {
  std::vector<AudioDevice> candidates;
  for (const auto& device : devices) {
    const int channels = input ? device.inputChannels : device.outputChannels;
    if (channels <= 0 || device.transport == transport::aggregate || device.transport == transport::virtualDevice) {
      continue;
    }
    if (!device.provider().empty()) continue;
    candidates.push_back(device);
  }
  return candidates;
}

AudioDevice physical(const std::vector<AudioDevice>& devices, bool input, const std::string& uid,
                     AudioObjectId defaultDevice) {
  const auto candidates = physicalCandidates(devices, input);
  const auto fail = [input]() -> AudioDevice {
    throw BridgeFailure(input ? codes::noUsablePhysicalMicrophone : codes::noUsablePhysicalSpeaker);
  };
  if (!uid.empty()) {
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const AudioDevice& device) { return device.uid == uid; });
    return found != candidates.end() ? *found : fail();
  }
  if (candidates.empty()) return fail();
  const auto preferred = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const AudioDevice& device) { return device.id == defaultDevice; });
  return preferred != candidates.end() ? *preferred : candidates.front();
}

AudioDevice physical(const AudioHal& hal, const std::vector<AudioDevice>& devices, bool input, const std::string& uid) {
  const AudioObjectId defaultDevice = uid.empty() ? hal.defaultDevice(input) : 0;
  return physical(devices, input, uid, defaultDevice);
}

}  // namespace orvina::relay::hardware
