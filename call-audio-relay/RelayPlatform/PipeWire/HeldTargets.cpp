/*
 * Turns held streams into single JSON lines and rebuilds the same map from such lines on the
 * receiving side. holdLine() leaves out optional parts that are empty, and applyHeldLine() reads
 * their absence as the same empty state. A line is checked completely before the map is touched,
 * so a malformed one cannot leave a half-filled entry.
 */
#include "RelayPlatform/PipeWire/HeldTargets.h"

#include "Platform/Json/JsonText.h"

#include <limits>

namespace orvina::relay::pipewire {

namespace {

std::optional<std::uint32_t> idOf(const json::Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  // The bound is checked before narrowing: 4294967296 would otherwise wrap to 0 and name another
  // object.
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<std::uint32_t> idMember(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? std::nullopt : idOf(*found);
}

// Absent links give an empty list, while a malformed list or entry gives nullopt, which makes the
// caller refuse the whole line.
std::optional<std::vector<RemovedLink>> linksOf(const json::Json& object) {
  std::vector<RemovedLink> links;
  const auto found = object.find("removedLinks");
  if (found == object.end()) return links;
  if (!found->is_array()) return std::nullopt;
  for (const auto& entry : *found) {
    if (!entry.is_object()) return std::nullopt;
    const auto streamPort = json::stringMember(entry, "streamPort");
    const auto serial = json::stringMember(entry, "serial");
    const auto node = json::stringMember(entry, "node");
    const auto port = json::stringMember(entry, "port");
    if (!streamPort || !serial || !node || !port) return std::nullopt;
    links.push_back(RemovedLink{*streamPort, LinkEnd{*serial, *node, *port}});
  }
  return links;
}

bool flagged(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::string holdLine(const HeldTarget& held) {
  json::Json object{{"hold", true}, {"stream", held.stream}, {"privateSink", held.privateSink}};
  if (held.own) {
    object["own"] = json::Json{{"value", held.own->value}, {"type", held.own->type}, {"device", held.ownDevice}};
  }
  if (held.captureNode != 0) object["captureNode"] = held.captureNode;
  if (!held.removedLinks.empty()) {
    json::Json removed = json::Json::array();
    for (const RemovedLink& link : held.removedLinks) {
      removed.push_back(json::Json{{"streamPort", link.streamPort},
                                   {"serial", link.peer.nodeSerial},
                                   {"node", link.peer.nodeName},
                                   {"port", link.peer.portName}});
    }
    object["removedLinks"] = std::move(removed);
  }
  // Should writing fail, the line becomes "{}", which applyHeldLine() rejects because it names no
  // stream.
  return json::write(object).value_or("{}") + "\n";
}

std::string releaseLine(std::uint32_t stream) {
  return json::write(json::Json{{"release", true}, {"stream", stream}}).value_or("{}") + "\n";
}

bool applyHeldLine(HeldTargets& held, std::string_view line) {
  const auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return false;
  const auto stream = idMember(*parsed, "stream");
  if (!stream) return false;
  // Checked before "hold", so a line carrying both flags releases. Releasing a stream that is not
  // held also gives true.
  if (flagged(*parsed, "release")) {
    held.erase(*stream);
    return true;
  }
  if (!flagged(*parsed, "hold")) return false;
  const auto privateSink = json::stringMember(*parsed, "privateSink");
  if (!privateSink || privateSink->empty()) return false;
  const auto removed = linksOf(*parsed);
  if (!removed) return false;
  // A missing or unreadable captureNode becomes 0, the value for which holdLine() omits the key.
  HeldTarget target{*stream, *privateSink, std::nullopt, {}, idMember(*parsed, "captureNode").value_or(0), *removed};
  if (const auto own = parsed->find("own"); own != parsed->end()) {
    const auto value = own->is_object() ? json::stringMember(*own, "value") : std::nullopt;
    const auto type = own->is_object() ? json::stringMember(*own, "type") : std::nullopt;
    const auto device = own->is_object() ? json::stringMember(*own, "device") : std::nullopt;
    // An incomplete own target refuses the line; dropping it would look like a stream that had no
    // target of its own.
    if (!value || !type || !device) return false;
    target.own = GraphSnapshot::MetadataValue{*value, *type};
    target.ownDevice = *device;
  }
  held[*stream] = std::move(target);
  return true;
}

}  // namespace orvina::relay::pipewire
