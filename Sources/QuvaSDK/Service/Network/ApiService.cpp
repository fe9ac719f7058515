/*
 * Sends one API request and hands the payload of an accepted answer to the caller's reader.
 * Configuration and path are checked first, then the transport is awaited, then the JSON envelope
 * is judged by status code and its success flag. Whatever goes wrong in the transfer or the
 * envelope reaches the caller as a QuvaError. Once the transport has been called, each outcome is
 * logged once, before the call returns or throws.
 */
#include "QuvaSDK/Service/Network/ApiService.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Http/Url.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"
#include "QuvaSDK/Service/Network/ApiLogger.h"

#include <boost/asio/this_coro.hpp>

#include <limits>

namespace quva {
namespace {

namespace asio = boost::asio;
using orvina::platform::HttpRequest;
using orvina::platform::HttpResponse;

QuvaError invalidPath() { return QuvaError(QuvaErrorCode::invalidConfiguration, "API request path is invalid"); }

QuvaError transportError(const std::exception_ptr& error) {
  // Cancellation is told apart first, so that callers can distinguish it from a network failure by
  // its code.
  if (orvina::platform::isCancellation(error)) return QuvaError(QuvaErrorCode::cancelled, "API request was cancelled");
  return QuvaError(QuvaErrorCode::networkError, "HTTP request failed: " + ErrorMessageFormatter::format(error));
}

// The envelope's members other than "data". A member that is present with another JSON type makes
// the whole envelope unreadable.
struct EnvelopeMetadata {
  std::optional<bool> success;
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};

// A null member counts as absent, while one of the wrong type rejects the envelope.
std::optional<EnvelopeMetadata> readMetadata(const nlohmann::json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  EnvelopeMetadata metadata;
  if (const auto it = envelope.find("success"); it != envelope.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    metadata.success = it->get<bool>();
  }
  if (const auto it = envelope.find("code"); it != envelope.end() && !it->is_null()) {
    // The library's is_number_integer() is also true for unsigned numbers, hence the second test.
    // Unsigned values are range-checked before the cast; one above the int64 maximum, or a
    // fraction such as 1.5, makes the envelope unreadable.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      metadata.code = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      metadata.code = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  if (const auto it = envelope.find("message"); it != envelope.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    metadata.message = it->get<std::string>();
  }
  return metadata;
}

// Unwraps the envelope: hands the payload of an accepted one to `readPayload`, else throws the
// service's verdict as QuvaError.
void parseResponse(std::string_view body, int statusCode, const ApiServicing::PayloadReader& readPayload) {
  const auto envelope = orvina::json::parse(body);
  // A body that does not parse and an envelope with a mistyped member end in the same error, which
  // still carries the status code.
  const auto metadata = envelope ? readMetadata(*envelope) : std::nullopt;
  if (!metadata) throw QuvaError(QuvaErrorCode::apiError, "Server returned invalid JSON", std::nullopt, statusCode);

  // Both signs are needed. A 200 answer with success false or missing goes to the error branch
  // below, and so does a 500 answer that claims success.
  if (statusCode >= 200 && statusCode <= 299 && metadata->success == true) {
    const auto data = envelope->find("data");
    const QuvaError invalidData(QuvaErrorCode::apiError, "Server returned invalid response data", std::nullopt,
                                statusCode);
    // An accepted envelope must bring data: a missing or null member is an error even if the
    // reader would not have looked at it.
    if (data == envelope->end() || data->is_null()) throw invalidData;
    try {
      readPayload(*data);
    } catch (const std::exception&) {
      throw invalidData;
    }
    return;
  }

  auto message = metadata->message ? orvina::text::trimmed(*metadata->message) : std::string();
  // Covers a message that is missing, empty or only blanks; the service's code is passed on either
  // way.
  if (message.empty()) message = "Quva API request failed";
  throw QuvaError(QuvaErrorCode::apiError, std::move(message), metadata->code, statusCode);
}

QuvaError rejection(const std::exception_ptr& error, int statusCode) {
  try {
    std::rethrow_exception(error);
  } catch (const QuvaError& quvaError) {
    // Keeps the code and message that parseResponse chose. Anything else that was thrown is
    // wrapped, so send() has one type to throw.
    return quvaError;
  } catch (...) {
    return QuvaError(QuvaErrorCode::apiError, ErrorMessageFormatter::format(error), std::nullopt, statusCode);
  }
}

}  // namespace

ApiService::ApiService(std::string apiKey, std::string baseURL, std::chrono::duration<double> timeoutInterval,
                       std::shared_ptr<orvina::platform::HttpTransport> session, const orvina::platform::Clock& clock)
    : apiKey_(std::move(apiKey)),
      baseURL_(std::move(baseURL)),
      timeoutInterval_(timeoutInterval),
      session_(std::move(session)),
      clock_(clock) {}

orvina::platform::ParsedUrl ApiService::validateConfiguration() const {
  if (apiKey_.empty()) throw QuvaError(QuvaErrorCode::invalidAPIKey, "API key cannot be empty");
  // The key travels as a header value: a line break in it would start a header of its own.
  if (!orvina::platform::isValidHeaderValue(apiKey_)) {
    throw QuvaError(QuvaErrorCode::invalidAPIKey, "API key contains a control character");
  }
  const auto base = orvina::platform::parseUrl(baseURL_);
  // The API key goes out with each request, so a base URL without TLS or without a host is refused
  // here. The parsed result is what makeRequest compares the final URL with.
  if (!base || base->scheme != "https" || !base->host) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "API service configuration is invalid");
  }
  return *base;
}

HttpRequest ApiService::makeRequest(const orvina::platform::ParsedUrl& baseUrl, ApiMethod method, std::string_view path,
                                    std::optional<std::string> body) const {
  auto relative = orvina::text::trimmed(path);
  // Only a path below the base URL is accepted: a full URL, or one starting with two slashes,
  // could name a host of its own.
  if (relative.empty() || relative.find("://") != std::string::npos || relative.starts_with("//")) throw invalidPath();
  std::string_view base = baseURL_;
  // Together with the next line this leaves a single slash at the joint: a base ending in "/v1/"
  // and the path "items" give "/v1/items".
  if (base.ends_with('/')) base.remove_suffix(1);
  if (!relative.starts_with('/')) relative.insert(relative.begin(), '/');

  const auto url = orvina::platform::parseUrl(std::string(base) + relative);
  // Checked again on the joined URL, because only the parsed result shows where the request and
  // its key would really go.
  if (!url || url->scheme != baseUrl.scheme || url->host != baseUrl.host) throw invalidPath();

  const auto& runtime = RuntimeInfo::current();
  HttpRequest request;
  request.method = std::string(rawValue(method));
  request.url = url->url;
  request.body = std::move(body);
  // Fractions of a millisecond are cut off: 1.2345 seconds become 1234 ms.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeoutInterval_);
  request.headers = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"X-Api-Key", apiKey_},
      {"X-Platform", runtime.platform},
      {"X-OS-Version", runtime.osVersion},
      {"X-SDK-Version", runtime.sdkVersion},
      {"X-Device-Model", runtime.deviceModel},
  };
  return request;
}

std::int64_t ApiService::millisecondsSince(orvina::platform::Clock::TimePoint start) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
}

// The arguments are taken by value because the coroutine still uses path and readPayload after it
// has been suspended, when the caller's own objects may be gone.
asio::awaitable<void> ApiService::send(ApiMethod method, std::string path, std::optional<std::string> body,
                                       PayloadReader readPayload) {
  // These two steps throw before the clock starts, so a bad configuration or path leaves no log
  // record.
  const auto baseUrl = validateConfiguration();
  auto request = makeRequest(baseUrl, method, path, std::move(body));

  const auto start = clock_.now();
  HttpResponse response;
  std::exception_ptr failure;
  try {
    response = co_await session_->send(std::move(request));
  } catch (...) {
    // Kept instead of handled here, so that a transfer error and a cancellation noticed afterwards
    // share the one path below. That check needs co_await, which C++ does not allow inside a catch
    // block.
    failure = std::current_exception();
  }
  // Data that arrives for a caller who has meanwhile been cancelled is dropped.
  if (!failure && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    failure = orvina::platform::cancellationError();
  }
  if (failure) {
    ApiLogger::logFailure(method, path, failure, millisecondsSince(start));
    throw transportError(failure);
  }
  // A number outside 100 to 999 is not taken as an HTTP status, so this counts as a network error
  // and the body is not read.
  if (response.statusCode < 100 || response.statusCode > 999) {
    const QuvaError error(QuvaErrorCode::networkError, "HTTP request returned a non-HTTP response");
    ApiLogger::logFailure(method, path, std::make_exception_ptr(error), millisecondsSince(start));
    throw error;
  }

  // Taken before parsing, so the logged duration covers the transfer and not the reader's work.
  const auto durationMs = millisecondsSince(start);
  try {
    parseResponse(response.body, response.statusCode, readPayload);
  } catch (...) {
    const auto error = rejection(std::current_exception(), response.statusCode);
    // The record shows the body, not the error: a 200 answer whose data the reader refused is
    // logged at error level with its content.
    ApiLogger::logResponse(method, path, response.statusCode, response.body.size(), durationMs, false, response.body);
    throw error;
  }
  // Reached only once the reader has accepted the payload.
  ApiLogger::logResponse(method, path, response.statusCode, response.body.size(), durationMs, true, std::nullopt);
}

}  // namespace quva
