#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

// The closed table of SDK error kinds, in declaration order.
enum class QuvaErrorCode {
  invalidAPIKey,
  invalidConfiguration,
  internalError,
  networkError,
  apiError,
  sessionError,
  rtcError,
  mediaError,
  frameInterpolationUnsupported,
  cameraPermissionDenied,
  microphonePermissionDenied,
  uploadError,
  downloadError,
  unsafeImage,
  cancelled,
  timeout,
};

inline constexpr std::array<QuvaErrorCode, 16> kAllQuvaErrorCodes = {
    QuvaErrorCode::invalidAPIKey,         QuvaErrorCode::invalidConfiguration,
    QuvaErrorCode::internalError,         QuvaErrorCode::networkError,
    QuvaErrorCode::apiError,              QuvaErrorCode::sessionError,
    QuvaErrorCode::rtcError,              QuvaErrorCode::mediaError,
    QuvaErrorCode::frameInterpolationUnsupported, QuvaErrorCode::cameraPermissionDenied,
    QuvaErrorCode::microphonePermissionDenied,    QuvaErrorCode::uploadError,
    QuvaErrorCode::downloadError,         QuvaErrorCode::unsafeImage,
    QuvaErrorCode::cancelled,             QuvaErrorCode::timeout,
};

// The upper-case wire text of a code, such as "INVALID_API_KEY".
std::string_view rawValue(QuvaErrorCode code);
// The code whose text equals `text` exactly (case-sensitive), or none.
std::optional<QuvaErrorCode> quvaErrorCodeFromRawValue(std::string_view text);

// The one error value of the SDK, thrown as an exception and passed to listeners. A plain value:
// copied freely, compared field by field.
class QuvaError : public std::exception {
 public:
  QuvaError(QuvaErrorCode code, std::string message, std::optional<std::int64_t> apiCode = std::nullopt,
            std::optional<int> httpStatus = std::nullopt);

  QuvaErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::int64_t>& apiCode() const noexcept { return apiCode_; }
  const std::optional<int>& httpStatus() const noexcept { return httpStatus_; }

  // The localized description: always the message.
  const std::string& errorDescription() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const QuvaError& a, const QuvaError& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.apiCode_ == b.apiCode_ &&
           a.httpStatus_ == b.httpStatus_;
  }

  // A QuvaError unchanged; any other error becomes "INTERNAL_ERROR" with its trimmed description
  // (or its debug description where that is blank). Cancellations and timeouts are not recognised
  // here: callers that report them do so before wrapping.
  static QuvaError from(const std::exception& error);
  static QuvaError from(const std::exception_ptr& error);

 private:
  QuvaErrorCode code_;
  std::string message_;
  std::optional<std::int64_t> apiCode_;
  std::optional<int> httpStatus_;
};

// The localized description of any error, as log records print it: a QuvaError's message, a foreign
// error's own description untrimmed.
std::string localizedDescription(const std::exception& error);
std::string localizedDescription(const std::exception_ptr& error);

// The one-line log text of any error, printed after a "Reason" label.
struct ErrorMessageFormatter {
  static std::string format(const std::exception& error);
  static std::string format(const std::exception_ptr& error);
};

}  // namespace quva
