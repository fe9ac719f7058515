/*
 * Turns a random UUID's text back into its raw bytes and re-encodes those, which makes a shorter
 * id than the hex text would.
 */
#include "QuvaSDK/Realtime/GenerationTaskID.h"

#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"

#include <array>
#include <cstdint>

namespace quva {

namespace {

// Precondition: `c` is a hex digit, since whatever the first two tests miss is computed as an
// uppercase A to F.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The 16 bytes of a UUID's text form, in their canonical order.
std::array<std::uint8_t, 16> uuidBytes(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t index = 0;
  for (std::size_t i = 0; i + 1 < text.size() && index < bytes.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    // The high digit comes first: "3f" gives 3 * 16 + 15 = 63.
    bytes[index++] = static_cast<std::uint8_t>(hexValue(text[i]) * 16 + hexValue(text[i + 1]));
    i += 2;
  }
  return bytes;
}

}  // namespace

std::string createGenerationTaskID() {
  const auto bytes = uuidBytes(orvina::text::randomUuid());
  std::string encoded = orvina::text::base64UrlEncode(bytes);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "task-" + encoded + "?os=" + RuntimeInfo::current().platform;
}

}  // namespace quva
