/*
 * Looks for the virtual route among the HAL's devices and reports it as one JSON object, where a
 * missing route gives "installed" false, not a failure.
 */
#include "Relay/Status/VirtualStatus.h"

#include "Relay/Routing/Hardware.h"

namespace orvina::relay {

json::Json virtualStatus(const AudioHal& hal) {
  const auto route = hardware::virtualRoute(hardware::devices(hal));
  json::Json status{{"type", "virtual-audio-status"},
                    {"success", true},
                    {"supported", true},
                    {"checked", true},
                    {"installed", route.has_value()}};
  if (route) status.update(route->descriptor());
  return status;
}

}  // namespace orvina::relay
