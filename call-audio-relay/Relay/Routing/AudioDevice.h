#pragma once

#include "Relay/Audio/AudioHal.h"
#include "Platform/Json/JsonText.h"

#include <string>

namespace orvina::relay {

// The relay's own virtual audio device, a loop-back device outside this program: what is played
// into its output comes back at its input. These two values are shared with whatever creates that
// device (scripts/virtual-audio.sh on PipeWire), which publishes them as the node's name and
// description.
inline constexpr const char* ownVirtualDeviceUid = "orvina-virtual-audio";
inline constexpr const char* ownVirtualDeviceName = "Orvina Virtual Audio";

// A listed audio device. A value; any thread.
struct AudioDevice {
  AudioObjectId id = 0;
  std::string uid;  // never empty for a listed device
  std::string name;
  int inputChannels = 0;
  int outputChannels = 0;
  std::uint32_t transport = 0;

  // The virtual-driver label ("Orvina", "BlackHole", "VB-CABLE", "Soundflower", "Loopback"), empty for
  // a physical or unrecognised device.
  std::string provider() const;
};

// The virtual device used to inject audio towards LINE: always one duplex device, so `render` and
// `capture` are the same device. A value; any thread.
struct VirtualRoute {
  std::string provider;
  AudioDevice render;
  AudioDevice capture;

  // {"provider", "renderDevice", "captureDevice", "renderDeviceId", "captureDeviceId"}.
  json::Json descriptor() const;
};

}  // namespace orvina::relay
