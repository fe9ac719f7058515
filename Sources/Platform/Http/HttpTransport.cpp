/*
 * Checks a request's method, headers and timeout, and supplies a default transfer() built on
 * send(). The checks run in a fixed order and stop at the first fault, which is thrown with a code
 * of its own. The default transfer() does not run them itself; it only decides whether a request
 * is plain enough to pass on.
 */
#include "Platform/Http/HttpTransport.h"

#include "Platform/Errors/PlatformError.h"

#include <algorithm>

namespace orvina::platform {
namespace {

bool isTokenCharacter(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61, while '[' (0x5B)
  // becomes 0x7B, past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenCharacter(static_cast<unsigned char>(c));
  });
}

[[noreturn]] void refuse(std::int64_t code, std::string description) {
  throw PlatformError(std::string(kHttpRequestErrorDomain), code, std::move(description));
}

}  // namespace

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and count as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool isValidHeaderName(std::string_view name) { return isToken(name); }

void checkRequestIsWellFormed(const HttpRequest& request) {
  if (!isToken(request.method)) refuse(1, "HTTP method is malformed");
  for (const auto& header : request.headers) {
    if (!isValidHeaderName(header.name)) refuse(2, "HTTP header name is malformed");
    if (!isValidHeaderValue(header.value)) {
      refuse(3, "HTTP header " + header.name + " contains a control character");
    }
  }
  if (request.timeout <= std::chrono::milliseconds::zero()) refuse(4, "HTTP request timeout must be positive");
}

boost::asio::awaitable<HttpResponse> HttpTransport::transfer(HttpTransferRequest request) {
  // The stall limit counts as an extra too, since send() takes no such bound.
  if (request.streamedBody || request.onProgress || request.responseBodyFile || request.maxRedirects > 0 ||
      request.stallLimit) {
    refuse(5, "HTTP transport cannot stream");
  }
  co_return co_await send(std::move(request.request));
}

}  // namespace orvina::platform
