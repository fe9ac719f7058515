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

// The components of an absolute URL, as the transport's parser reads them.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // empty when the URL has none
  std::optional<std::string> port;
  std::string path;  // "/" at least
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits an absolute URL of any scheme; none for text that is not one. Thread-safe.
std::optional<UrlParts> parseUrlParts(std::string_view text);

// Joins components into URL text; none when they do not form a URL. Thread-safe.
std::optional<std::string> buildUrl(const UrlParts& parts);

// `text` as one path segment: the unreserved characters (letters, digits, "-", ".", "_", "~") as they
// are, every other byte as "%" and two upper-case hex digits, so that no text can add a segment, a
// query or a fragment. "." and ".." are encoded whole, so that they cannot climb either. Thread-safe.
std::string percentEncodePathSegment(std::string_view text);

}  // namespace orvina::platform
