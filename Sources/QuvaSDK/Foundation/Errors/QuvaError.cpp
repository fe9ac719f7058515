/*
 * Maps error codes to their wire texts and turns any exception into a QuvaError, a description or
 * a log line. Each conversion has two forms: the one for std::exception recognises a QuvaError by
 * dynamic_cast and hands the rest to the platform's describer, and the one for exception_ptr
 * rethrows to reach that first form. Null pointers and exceptions of other types go to the
 * describer as the pointer itself.
 */
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include "Platform/Errors/PlatformError.h"
#include "Platform/Text/Text.h"

namespace quva {
namespace {

// Indexed by the enum's numeric value, so the order must match QuvaErrorCode exactly: cancelled is
// 14 and finds "CANCELLED". A new code needs its text at the same position here and an entry in
// kAllQuvaErrorCodes.
constexpr std::array<std::string_view, 16> kRawValues = {
    "INVALID_API_KEY", "INVALID_CONFIGURATION", "INTERNAL_ERROR", "NETWORK_ERROR",
    "API_ERROR", "SESSION_ERROR", "RTC_ERROR", "MEDIA_ERROR",
    "FRAME_INTERPOLATION_UNSUPPORTED", "CAMERA_PERMISSION_DENIED", "MICROPHONE_PERMISSION_DENIED", "UPLOAD_ERROR",
    "DOWNLOAD_ERROR", "UNSAFE_IMAGE", "CANCELLED", "TIMEOUT",
};

QuvaError wrapForeign(const orvina::platform::ForeignErrorInfo& info) {
  auto message = orvina::text::trimmed(info.description);
  // The fallback is used when the description is empty or only white space, and it is taken
  // untrimmed.
  if (message.empty()) message = info.debugDescription;
  return QuvaError(QuvaErrorCode::internalError, std::move(message));
}

// A description " timed out " with code 7 gives "timed out（平台错误码：7）"; a blank one gives the fixed
// text with the same code.
std::string formatForeign(const orvina::platform::ForeignErrorInfo& info) {
  const auto description = orvina::text::trimmed(info.description);
  const auto code = std::to_string(info.code);
  if (description.empty()) return "平台请求失败（平台错误码：" + code + "）";
  return description + "（平台错误码：" + code + "）";
}

}  // namespace

// at() checks the range, so a number cast to the enum beyond the table throws std::out_of_range.
std::string_view rawValue(QuvaErrorCode code) { return kRawValues.at(static_cast<std::size_t>(code)); }

std::optional<QuvaErrorCode> quvaErrorCodeFromRawValue(std::string_view text) {
  for (const auto code : kAllQuvaErrorCodes) {
    if (rawValue(code) == text) return code;
  }
  return std::nullopt;
}

QuvaError::QuvaError(QuvaErrorCode code, std::string message, std::optional<std::int64_t> apiCode,
                     std::optional<int> httpStatus)
    : code_(code), message_(std::move(message)), apiCode_(apiCode), httpStatus_(httpStatus) {}

QuvaError QuvaError::from(const std::exception& error) {
  if (const auto* own = dynamic_cast<const QuvaError*>(&error)) return *own;
  return wrapForeign(orvina::platform::describeForeignError(error));
}

QuvaError QuvaError::from(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the held exception's type is found. A null pointer must skip this, since
    // rethrowing null is undefined behaviour.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return from(e);
  } catch (...) {
  }
  return wrapForeign(orvina::platform::describeForeignError(error));
}

std::string localizedDescription(const std::exception& error) {
  if (const auto* own = dynamic_cast<const QuvaError*>(&error)) return own->message();
  return orvina::platform::describeForeignError(error).description;
}

std::string localizedDescription(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return localizedDescription(e);
  } catch (...) {
  }
  return orvina::platform::describeForeignError(error).description;
}

std::string ErrorMessageFormatter::format(const std::exception& error) {
  if (const auto* own = dynamic_cast<const QuvaError*>(&error)) {
    // Optional parts are added only when present. Message "bad" with apiError, API code 12 and
    // status 400 gives "bad（API_ERROR，业务码 12，HTTP 400）"; with neither number it is
    // "bad（API_ERROR）".
    std::string text = own->message() + "（" + std::string(rawValue(own->code()));
    if (own->apiCode()) text += "，业务码 " + std::to_string(*own->apiCode());
    if (own->httpStatus()) text += "，HTTP " + std::to_string(*own->httpStatus());
    return text + "）";
  }
  return formatForeign(orvina::platform::describeForeignError(error));
}

std::string ErrorMessageFormatter::format(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return format(e);
  } catch (...) {
  }
  return formatForeign(orvina::platform::describeForeignError(error));
}

}  // namespace quva
