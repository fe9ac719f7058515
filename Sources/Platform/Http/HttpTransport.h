#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::platform {

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  std::string method;               // "GET", "POST", "PUT", "DELETE", ...
  std::string url;                  // absolute http(s) URL
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;  // sent as is; none sends no body
  std::chrono::milliseconds timeout{15000};  // for the whole transfer, connection included
};

// The final response of a transfer; redirects are never followed, so a 3xx arrives here as is.
struct HttpResponse {
  int statusCode = 0;
  std::vector<HttpHeader> headers;  // in arrival order
  std::string body;
};

// Sends HTTP requests. Implementations are thread-safe: any coroutine on any executor may send, and
// the awaiting coroutine resumes on its own executor.
//
// A transfer that fails throws PlatformError (domain and code of the backend; a timeout is a failure
// like any other). Cancelling the awaiting coroutine (its cancellation slot) aborts the transfer and
// ends it with the cancellation error of Async/Cancellation.h. A request whose method, header name or
// header value is malformed (a header value with a control character, for instance) is refused with
// PlatformError before anything is sent.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual boost::asio::awaitable<HttpResponse> send(HttpRequest request) = 0;
};

// The domain of PlatformErrors for requests refused before sending.
inline constexpr std::string_view kHttpRequestErrorDomain = "HttpRequest";

// Header values may hold visible ASCII, spaces and UTF-8 bytes; any control character (tab, line
// breaks and NUL included) is refused, so that a value can never end its header line early.
bool isValidHeaderValue(std::string_view value);
// A header name is a non-empty RFC 9110 token.
bool isValidHeaderName(std::string_view name);

// Throws PlatformError (kHttpRequestErrorDomain) naming the first malformed part of `request`.
void checkRequestIsWellFormed(const HttpRequest& request);

}  // namespace orvina::platform
