#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// A request body read piece by piece while it is sent, never copied whole: shared bytes, or else a
// file that is opened when the transfer is prepared (a file that cannot be opened fails the send).
struct HttpBodySource {
  std::shared_ptr<const std::string> bytes;
  std::filesystem::path file;
};

// How far a transfer has come. Totals are 0 while unknown.
struct HttpTransferProgress {
  int statusCode = 0;  // of the response being received; 0 before its status line
  std::int64_t sent = 0;
  std::int64_t expectedToSend = 0;
  std::int64_t received = 0;  // body bytes of the current response
  std::int64_t expectedToReceive = 0;
};

struct HttpRequest {
  std::string method;               // "GET", "POST", "PUT", "DELETE", ...
  std::string url;                  // absolute http(s) URL
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;  // sent as is; none sends no body
  std::chrono::milliseconds timeout{15000};  // for the whole transfer, connection included
};

// A request with what large transfers need besides; the defaults leave it a plain request.
struct HttpTransferRequest {
  HttpRequest request;
  // Sent instead of `request.body` when set; a Content-Length header given in the request's headers is
  // the one sent.
  std::optional<HttpBodySource> streamedBody;
  // Called on the transport's own thread each time a byte count changes; it must not block and
  // never throws out. No call happens once the transfer has completed.
  std::function<void(const HttpTransferProgress&)> onProgress;
  // When set, the response body is written to this file (created with mode 0600 or truncated, and
  // truncated again for each new response of a redirect chain) instead of `HttpResponse::body`, and
  // no size cap applies.
  std::optional<std::filesystem::path> responseBodyFile;
  // Redirects followed, http and https only; 0 answers a 3xx as it is.
  int maxRedirects = 0;
  // A transfer that moves no byte for this long fails; none sets no such bound.
  std::optional<std::chrono::seconds> stallLimit;
};

// The final response of a transfer. Unless the transfer allowed redirects, a 3xx arrives here as is.
struct HttpResponse {
  int statusCode = 0;
  std::vector<HttpHeader> headers;  // in arrival order
  std::string body;                 // empty when the request named a response body file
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

  // The same with the extras of large transfers. A transport that cannot stream refuses a request
  // that uses them with PlatformError (kHttpRequestErrorDomain) before sending; a plain one is sent.
  virtual boost::asio::awaitable<HttpResponse> transfer(HttpTransferRequest request);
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
