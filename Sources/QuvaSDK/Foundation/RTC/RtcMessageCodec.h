#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quva {

// One packet of the room's ordered data stream.
using RtcPacket = std::vector<std::uint8_t>;

// Turns a room message into data-stream packets. A message of up to 800 bytes is one packet, as is;
// a longer one becomes JSON fragments {"event":"__agora_chunk__","eventId","index","count","data"}
// whose data pieces hold at most 600 escaped bytes and never split a Unicode scalar. Stateless.
struct RtcMessageCodec {
  static constexpr std::size_t kMaxMessageBytes = 262144;
  static constexpr std::size_t kMaxUnfragmentedBytes = 800;
  static constexpr std::size_t kMaxFragmentDataBytes = 600;
  static constexpr std::size_t kMaxFragments = 512;
  static constexpr std::string_view kFragmentEvent = "__agora_chunk__";

  // Throws QuvaError "INVALID_CONFIGURATION" for an empty, oversized or over-fragmented message, or
  // one that is not valid UTF-8.
  static std::vector<RtcPacket> encode(std::string_view message);

  // Bytes a scalar takes inside a JSON string written with "\/" escaping.
  static std::size_t escapedLength(char32_t scalar, std::size_t utf8Length);
};

}  // namespace quva
