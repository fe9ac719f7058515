#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace orvina::relay {

// ASCII letters lower-cased; other bytes (UTF-8 included) unchanged. Device names, identifiers and
// paths are compared this way.
inline std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  return out;
}

}  // namespace orvina::relay
