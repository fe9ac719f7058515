#pragma once

#include <cstdint>
#include <string>

namespace orvina::platform {

// A four-character code, first character in the high byte: 'BGRA', 'lpcm'.
constexpr std::uint32_t fourCharCode(char a, char b, char c, char d) {
  return (std::uint32_t(std::uint8_t(a)) << 24) | (std::uint32_t(std::uint8_t(b)) << 16) |
         (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}

// "420v", "BGRA" and so on.
inline std::string fourCharCodeText(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[std::size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
  return text;
}

}  // namespace orvina::platform
