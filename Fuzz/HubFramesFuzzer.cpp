// What a peer sends the room hub (and the hub an engine): a length header and a body. The body is
// parsed as the hub and the engine parse it; a parsed media packet is restamped as the hub forwards
// it, and a parsed join is encoded again and must parse to the same fields.

#include "Platform/RtcLoopback/LoopbackWire.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace orvina::platform::rtc_loopback;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto length = bodyLength(bytes.first<kHeaderBytes>());
  if (length && *length > kMaxBodyBytes) std::abort();
  const auto body = bytes.subspan(kHeaderBytes);
  const auto message = parse(body);
  if (!message) return 0;
  if (message->type == MessageType::video || message->type == MessageType::audio ||
      message->type == MessageType::data) {
    const auto forwarded = restampSender(body, 7);
    const auto again = parse(std::span(forwarded).subspan(kHeaderBytes));
    if (!again || again->media.senderUid != 7 || again->payload.size() != message->payload.size()) std::abort();
  }
  if (message->type == MessageType::join) {
    const auto encoded = encodeJoin(message->join);
    const auto again = parse(std::span(encoded).subspan(kHeaderBytes));
    if (!again || again->join.token != message->join.token || again->join.channelId != message->join.channelId) {
      std::abort();
    }
  }
  return 0;
}
