#pragma once

#include "QuvaSDK/Service/Network/ApiServicing.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

// The API request log: one record per request that reached the network, category "API", option
// business. Thread-safe; records are written on the calling thread.
struct ApiLogger {
  // Longest printed body; a longer one is cut (at a UTF-8 boundary) and marked as cut.
  static constexpr std::size_t kMaxPrintedBodyBytes = 4096;

  // A response record: debug level without the body when `successful`, else error level with
  // `responseBody` printed.
  static void logResponse(ApiMethod method, std::string_view path, int statusCode, std::size_t bodyByteCount,
                          std::int64_t durationMs, bool successful, std::optional<std::string_view> responseBody);

  // A failure record (transfer failed, was cancelled, or returned no HTTP response), error level.
  static void logFailure(ApiMethod method, std::string_view path, const std::exception_ptr& error,
                         std::int64_t durationMs);

  // The text of a response record; the body part only when `responseBody` is given.
  static std::string responseMessage(ApiMethod method, std::string_view path, int statusCode,
                                     std::size_t bodyByteCount, std::int64_t durationMs,
                                     std::optional<std::string_view> responseBody);

  // A JSON object or array pretty-printed with sorted keys, credential members redacted (inside
  // strings that hold JSON too) and later lines indented by three blanks; other UTF-8 unchanged but
  // for the string values of quoted credential members; "<Non-UTF-8 response body>" otherwise.
  // Under any member name, and in text, room and session tokens of a known shape and the values of
  // credential parameters in URL queries are redacted as well. Capped at kMaxPrintedBodyBytes.
  static std::string formatResponseBody(std::string_view body);
};

}  // namespace quva
