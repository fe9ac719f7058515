#include "Relay/Routing/AudioDevice.h"

#include "Relay/Common/AsciiCase.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orvina::relay {
namespace {

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

}  // namespace

std::string AudioDevice::provider() const {
  const std::string text = lowercased(name + " " + uid);
  if (uid == ownVirtualDeviceUid || text.find(lowercased(ownVirtualDeviceName)) != std::string::npos) return "Orvina";
  if (containsAny(text, {"blackhole", "black hole"})) return "BlackHole";
  if (containsAny(text, {"vb-audio", "vbaudio", "vb-cable", "vb cable"})) return "VB-CABLE";
  if (containsAny(text, {"soundflower"})) return "Soundflower";
  if (containsAny(text, {"loopback"})) return "Loopback";
  return {};
}

json::Json VirtualRoute::descriptor() const {
  return json::Json{{"provider", provider},
                    {"renderDevice", render.name},
                    {"captureDevice", capture.name},
                    {"renderDeviceId", render.uid},
                    {"captureDeviceId", capture.uid}};
}

}  // namespace orvina::relay
