#include "OrvinaQuvaVideo/Host/CommandFailureLog.h"

#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Output/MediaFailure.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Logging/LogSink.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/SecretRedaction.h"

namespace orvina::video {
namespace {

// Longest action name the line repeats, in bytes: the host may send any string there.
constexpr std::size_t kMaximumActionBytes = 64;

struct Described {
  std::string kind;
  std::string text;
};

Described describe(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const NativeVideoFailure& own) {
    return {own.what(), own.detail()};
  } catch (const quva::QuvaError& sdk) {
    std::string text = sdk.message();
    if (sdk.apiCode() || sdk.httpStatus()) {
      text += " (";
      if (sdk.apiCode()) text += "API code " + std::to_string(*sdk.apiCode()) + (sdk.httpStatus() ? ", " : "");
      if (sdk.httpStatus()) text += "HTTP " + std::to_string(*sdk.httpStatus());
      text += ")";
    }
    return {std::string(quva::rawValue(sdk.code())), std::move(text)};
  } catch (const MediaFailure& camera) {
    return {"virtual camera", camera.code()};
  } catch (const std::exception& other) {
    const auto info = platform::describeForeignError(other);
    if (info.domain == "std") return {"exception", info.description};
    return {info.domain + " " + std::to_string(info.code), info.description};
  } catch (...) {
  }
  return {"unknown", ""};
}

// Redacts every occurrence of each key in `text`, then whatever secret the log redaction finds by shape.
std::string withoutSecrets(std::string text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const auto secret = text::trimmed(key);
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), quva::secret_redaction::kRedacted);
      at += quva::secret_redaction::kRedacted.size();
    }
  }
  return quva::secret_redaction::redactSecrets(text);
}

std::string oneLine(std::string text) {
  for (auto& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

}  // namespace

std::string commandFailureText(std::string_view action, const std::exception_ptr& failure,
                               const std::vector<std::string>& keys) {
  // Redacted before it is cut: a cut secret would no longer be found, and its start would show.
  const std::string redacted = withoutSecrets(std::string(action), keys);
  std::string name(text::utf8Prefix(redacted, kMaximumActionBytes));
  if (name.size() < redacted.size()) name += "…";
  auto [kind, text] = describe(failure);
  std::string line = "Command " + json::Json(text::toValidUtf8(name)).dump() + " failed (" + kind + ")";
  if (!text.empty()) line += ": " + withoutSecrets(std::move(text), keys);
  return oneLine(std::move(line));
}

void logCommandFailure(std::string_view action, const std::exception_ptr& failure,
                       const std::vector<std::string>& keys) {
  try {
    platform::processLogSink()->write(
        {"com.orvinalabs.quva-video", "host", platform::LogType::error, commandFailureText(action, failure, keys)});
  } catch (...) {
    // Out of memory for the line: the reply still goes out.
  }
}

}  // namespace orvina::video
