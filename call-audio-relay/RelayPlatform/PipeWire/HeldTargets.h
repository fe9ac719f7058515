#pragma once

#include "RelayPlatform/PipeWire/PipeWireGraph.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::relay::pipewire {

// A stream the relay silenced, and what it had before: what must be given back should the relay die
// before it gives it back itself. A stream the session manager moves was sent to the private sink and
// gets its own target back; a stream that cannot be moved had its links to the speakers removed and
// gets them made again (unless it is heard somewhere by then).
struct HeldTarget {
  std::uint32_t stream = 0;
  // The private sink's node name, which the stream's "target.object" names while it is held.
  std::string privateSink;
  // The stream's own "target.object"; none when it had none (it then follows the default sink).
  std::optional<GraphSnapshot::MetadataValue> own;
  // The name of the device `own` named when the stream was muted; empty when it named none.
  std::string ownDevice;
  // The tap's capture node: a link into it, or into the private sink, is not one where LINE is heard.
  std::uint32_t captureNode = 0;
  // The links removed from the stream, to be made again.
  std::vector<RemovedLink> removedLinks;
  friend bool operator==(const HeldTarget&, const HeldTarget&) = default;
};

using HeldTargets = std::map<std::uint32_t, HeldTarget>;

// The lines the relay sends its guardian, one JSON object each, newline included.
std::string holdLine(const HeldTarget& held);
std::string releaseLine(std::uint32_t stream);

// Applies one line (without its newline) to `held`: a hold replaces what was held for that stream, a
// release forgets it. A line that is neither changes nothing and gives false.
bool applyHeldLine(HeldTargets& held, std::string_view line);

}  // namespace orvina::relay::pipewire
