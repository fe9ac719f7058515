#include "RelayPlatform/PipeWire/HeldTargets.h"

#include "Platform/Json/JsonText.h"

#include <limits>

namespace orvina::relay::pipewire {

namespace {

std::optional<std::uint32_t> streamOf(const json::Json& object) {
  const auto found = object.find("stream");
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool flagged(const json::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::string holdLine(const HeldTarget& held) {
  json::Json object{{"hold", true}, {"stream", held.stream}, {"privateSink", held.privateSink}};
  if (held.own) object["own"] = json::Json{{"value", held.own->value}, {"type", held.own->type}};
  return json::write(object).value_or("{}") + "\n";
}

std::string releaseLine(std::uint32_t stream) {
  return json::write(json::Json{{"release", true}, {"stream", stream}}).value_or("{}") + "\n";
}

bool applyHeldLine(HeldTargets& held, std::string_view line) {
  const auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return false;
  const auto stream = streamOf(*parsed);
  if (!stream) return false;
  if (flagged(*parsed, "release")) {
    held.erase(*stream);
    return true;
  }
  if (!flagged(*parsed, "hold")) return false;
  const auto privateSink = json::stringMember(*parsed, "privateSink");
  if (!privateSink || privateSink->empty()) return false;
  HeldTarget target{*stream, *privateSink, std::nullopt};
  if (const auto own = parsed->find("own"); own != parsed->end()) {
    const auto value = own->is_object() ? json::stringMember(*own, "value") : std::nullopt;
    const auto type = own->is_object() ? json::stringMember(*own, "type") : std::nullopt;
    if (!value || !type) return false;
    target.own = GraphSnapshot::MetadataValue{*value, *type};
  }
  held[*stream] = std::move(target);
  return true;
}

}  // namespace orvina::relay::pipewire
