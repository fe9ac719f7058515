/*
 * Turns HTTP methods into their request text and JSON values into body text, with each encoding
 * failure reported as one kind of QuvaError.
 */
#include "QuvaSDK/Service/Network/ApiServicing.h"

#include "Platform/Json/JsonText.h"

#include <array>
#include <stdexcept>

namespace quva {

std::string_view rawValue(ApiMethod method) {
  static constexpr std::array<std::string_view, 4> kTexts = {"GET", "POST", "PUT", "DELETE"};
  return kTexts.at(static_cast<std::size_t>(method));
}

std::string ApiServicing::encodeJson(const nlohmann::ordered_json& json) {
  std::string reason;
  auto text = orvina::json::write(json, {.escapeSlashes = true}, &reason);
  // This is already a QuvaError, so encode rethrows it as it is and the message prefix is added
  // once.
  if (!text) throw encodingFailure(std::invalid_argument(reason));
  return std::move(*text);
}

QuvaError ApiServicing::encodingFailure(const std::exception& error) {
  return QuvaError(QuvaErrorCode::apiError, "Failed to encode API request body: " + ErrorMessageFormatter::format(error));
}

}  // namespace quva
