/*
 * Rebuilds messages from packets by grouping fragments under their event id. Pieces sit in a map
 * ordered by index, so they may arrive in any order. accept returns a message, an error, or
 * neither while fragments are still awaited.
 */
#include "QuvaSDK/Foundation/RTC/RtcMessageReassembler.h"

#include "Platform/Json/JsonText.h"

#include <algorithm>
#include <stdexcept>

namespace quva {

RtcMessageReassembler::RtcMessageReassembler(std::size_t maxOpenMessages) : maxOpenMessages_(maxOpenMessages) {
  if (maxOpenMessages_ < 1) throw std::invalid_argument("a reassembler must keep at least one open message");
}

RtcMessageReassembler::Result RtcMessageReassembler::accept(const RtcPacket& packet) {
  const std::string text(packet.begin(), packet.end());
  const auto parsed = orvina::json::parse(text);
  // Plain text and JSON with another event both pass through unchanged.
  if (!parsed || !parsed->is_object() || orvina::json::stringMember(*parsed, "event") != RtcMessageCodec::kFragmentEvent) {
    return {text, std::nullopt};
  }
  const auto& fragment = *parsed;
  const auto eventId = orvina::json::stringMember(fragment, "eventId");
  const auto data = orvina::json::stringMember(fragment, "data");
  const auto index = fragment.find("index");
  const auto count = fragment.find("count");
  // Requiring unsigned numbers rejects an index of -1 before it is converted to a size.
  if (!eventId || !data || index == fragment.end() || count == fragment.end() || !index->is_number_unsigned() ||
      !count->is_number_unsigned()) {
    return {std::nullopt, "fragment without eventId, index, count or data"};
  }
  const auto fragmentCount = count->get<std::size_t>();
  const auto fragmentIndex = index->get<std::size_t>();
  // A count of 1 is refused, since encode sends a short message without a fragment wrapper.
  if (fragmentCount < 2 || fragmentCount > RtcMessageCodec::kMaxFragments || fragmentIndex >= fragmentCount) {
    return {std::nullopt, "fragment index or count out of range"};
  }

  auto it = open_.find(*eventId);
  if (it == open_.end()) {
    // With the default of 8, a ninth event id evicts the message that was started first.
    if (open_.size() >= maxOpenMessages_) {
      const auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
        return a.second.arrival < b.second.arrival;
      });
      open_.erase(oldest);
    }
    it = open_.emplace(*eventId, Partial{fragmentCount, 0, arrivals_++, {}}).first;
  }
  auto& partial = it->second;
  // A repeated index drops the whole message, including the pieces already collected.
  if (partial.count != fragmentCount || partial.pieces.contains(fragmentIndex) ||
      partial.bytes + data->size() > RtcMessageCodec::kMaxMessageBytes) {
    open_.erase(it);
    return {std::nullopt, "inconsistent fragments"};
  }
  partial.bytes += data->size();
  partial.pieces.emplace(fragmentIndex, *data);
  // Indexes are distinct and below count, so equal sizes mean that none is missing.
  if (partial.pieces.size() < partial.count) return {};

  std::string message;
  message.reserve(partial.bytes);
  for (const auto& [position, piece] : partial.pieces) message += piece;
  // Erased last, because `partial` refers into this entry.
  open_.erase(it);
  return {std::move(message), std::nullopt};
}

}  // namespace quva
