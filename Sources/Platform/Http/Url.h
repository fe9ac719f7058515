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

// `text` as one path segment: the unreserved characters (letters, digits, "-", ".", "_", "~") as they
// are, every other byte as "%" and two upper-case hex digits, so that no text can add a segment, a
// query or a fragment. "." and ".." are encoded whole, so that they cannot climb either. Thread-safe.
std::string percentEncodePathSegment(std::string_view text);

}  // namespace orvina::platform
