/*
 * Splits, normalises and joins URLs through libcurl's URL API, and percent-encodes single path
 * segments by hand. Both parsing functions load the text into a fresh handle and then read
 * components out of it one by one; buildUrl() goes the other way, setting components and reading
 * the whole URL back. Handles are local to a call, so calls share no state.
 */
#include "Platform/Http/Url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace orvina::platform {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One component as a copy, or none when the URL lacks it or libcurl reports an error; callers
// cannot tell the two apart.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Takes ownership before the copy below, so that libcurl's text is freed even if that copy
  // throws.
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    // Only ASCII letters change, whatever the locale: 'A' (65) becomes 'a' (97), and the bytes of
    // UTF-8 characters stay as they are.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

// A URL handle holding `text`, or none when it is not an absolute URL of any scheme.
std::unique_ptr<CURLU, UrlHandleDeleter> parsedHandle(std::string_view text) {
  // libcurl reads up to the first NUL, so text after one would be dropped unnoticed instead of
  // refused.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return nullptr;
  const std::string terminated(text);
  // The flag admits schemes that libcurl cannot transfer; without it they would fail to parse.
  if (curl_url_set(handle.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  const auto handle = parsedHandle(text);
  if (!handle) return std::nullopt;
  auto url = part(handle.get(), CURLUPART_URL);
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!url || !scheme) return std::nullopt;
  ParsedUrl parsed{std::move(*url), lowerCased(std::move(*scheme)), std::nullopt};
  if (auto host = part(handle.get(), CURLUPART_HOST); host && !host->empty()) parsed.host = lowerCased(*host);
  return parsed;
}

std::optional<UrlParts> parseUrlParts(std::string_view text) {
  const auto handle = parsedHandle(text);
  if (!handle) return std::nullopt;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  UrlParts parts;
  parts.scheme = lowerCased(std::move(*scheme));
  // Unlike in parseUrl(), the host keeps the case the parser gives it.
  parts.host = part(handle.get(), CURLUPART_HOST).value_or(std::string());
  // Present only when the URL spells a port out; no default is filled in for the scheme.
  parts.port = part(handle.get(), CURLUPART_PORT);
  parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  parts.query = part(handle.get(), CURLUPART_QUERY);
  parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  return parts;
}

std::optional<std::string> buildUrl(const UrlParts& parts) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle || parts.host.empty()) return std::nullopt;
  const auto set = [&](CURLUPart which, const std::optional<std::string>& value, unsigned flags = 0) {
    // An absent component is left unset and counts as success.
    if (!value) return true;
    // No encoding flag is passed, so components must arrive already percent-encoded.
    return curl_url_set(handle.get(), which, value->c_str(), flags) == CURLUE_OK;
  };
  if (!set(CURLUPART_SCHEME, parts.scheme, CURLU_NON_SUPPORT_SCHEME) || !set(CURLUPART_HOST, parts.host) ||
      !set(CURLUPART_PORT, parts.port) || !set(CURLUPART_PATH, parts.path.empty() ? "/" : parts.path) ||
      !set(CURLUPART_QUERY, parts.query) || !set(CURLUPART_FRAGMENT, parts.fragment)) {
    return std::nullopt;
  }
  return part(handle.get(), CURLUPART_URL);
}

std::string percentEncodePathSegment(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto escape = [&](std::string& out, unsigned char byte) {
    out += '%';
    // The high four bits pick the first digit, the low four the second: '/' (0x2F) gives "%2F".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  };
  std::string encoded;
  encoded.reserve(text.size());
  // True for "." and ".." alone, which become "%2E" and "%2E%2E"; "..." and "a.b" keep their dots.
  const bool dotsOnly = !text.empty() && text.size() <= 2 && text.find_first_not_of('.') == std::string_view::npos;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~' ||
                            (byte == '.' && !dotsOnly);
    if (unreserved) {
      encoded += c;
    } else {
      escape(encoded, byte);
    }
  }
  return encoded;
}

}  // namespace orvina::platform
