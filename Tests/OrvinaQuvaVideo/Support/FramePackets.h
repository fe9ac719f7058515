#pragma once

// Reads descriptor-3 frame packets back for tests.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvina::testing {

struct ParsedPacket {
  std::uint32_t headerLength = 0;
  std::uint32_t pixelBytes = 0;
  nlohmann::json header;
  std::vector<std::uint8_t> pixels;
};

inline std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

// The packet at the start of `bytes`; none when the bytes are shorter than the packet claims.
inline std::optional<ParsedPacket> parsePacket(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  ParsedPacket packet;
  packet.headerLength = littleEndian32(bytes.data());
  packet.pixelBytes = littleEndian32(bytes.data() + 4);
  if (bytes.size() < 8 + std::size_t(packet.headerLength) + packet.pixelBytes) return std::nullopt;
  const auto* header = reinterpret_cast<const char*>(bytes.data() + 8);
  packet.header = nlohmann::json::parse(header, header + packet.headerLength, nullptr, false);
  const auto* pixels = bytes.data() + 8 + packet.headerLength;
  packet.pixels.assign(pixels, pixels + packet.pixelBytes);
  return packet;
}

}  // namespace orvina::testing
