#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvina::platform {

// An absolute URL as the HTTP transport will read it.
struct ParsedUrl {
  std::string url;                  // the normalised text, which is what gets sent
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case; none when the URL has no host
};

// Parses an absolute URL with the same parser the transport uses, so that what a caller checks is
// what is sent. Accepts any scheme; none for text that is not an absolute URL (white space and
// control characters included). Thread-safe.
std::optional<ParsedUrl> parseUrl(std::string_view text);

}  // namespace orvina::platform
