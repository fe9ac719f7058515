/*
 * Builds the log records of API requests and strips credentials from what they print. A finished
 * request becomes method, path, status, duration and size, plus the formatted body if it was
 * rejected; a failed transfer becomes a record with the reason. Bodies are parsed and redacted
 * member by member where they are JSON, and redacted as plain text otherwise. Redaction runs
 * before the text is cut to its limit, because a credential cut in half might no longer be
 * recognised.
 */
#include "QuvaSDK/Service/Network/ApiLogger.h"

#include "Platform/Json/JsonText.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Logging/SecretRedaction.h"
#include "QuvaSDK/Service/ServiceLogTitles.h"

namespace quva {
namespace {

constexpr std::string_view kBodyIndent = "   ";

using secret_redaction::kRedacted;
using secret_redaction::isCredentialName;
using secret_redaction::redactSecrets;
using secret_redaction::redactTokensAndQueries;

const QuvaLogger& apiLogger() {
  static const QuvaLogger logger("API");
  return logger;
}

void redactCredentials(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (isCredentialName(name)) {
        // The whole member is replaced whatever its type, so an object or array under a credential
        // name is not searched any further.
        member = kRedacted;
      } else {
        redactCredentials(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redactCredentials(element);
  } else if (value.is_string()) {
    // A string may carry JSON of its own (a session's "modelExtra" holds the room token).
    const auto& text = value.get_ref<const std::string&>();
    // Without a quote the string cannot hold a JSON object with named members, so parsing is
    // skipped. text refers into value itself: the new text has to be complete before it is
    // assigned.
    if (text.find('"') == std::string::npos) {
      value = redactTokensAndQueries(text);
    } else if (auto inner = orvina::json::parse(text); inner && (inner->is_object() || inner->is_array())) {
      redactCredentials(*inner);
      // The inner JSON goes back as a string, so the member keeps its type; only the spacing
      // inside it may change.
      value = inner->dump();
    } else {
      value = redactSecrets(text);
    }
  }
}

std::string indentedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    // Indents what follows each line break; the first line gets its indent from responseMessage.
    if (c == '\n') out.append(kBodyIndent);
  }
  return out;
}

// Cuts valid UTF-8 text to at most `limit` bytes without splitting a character.
std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const auto total = text.size();
  // The limit covers the kept text alone. The mark comes on top, so a cut result is longer than
  // the limit, and it reports the byte count from before the cut.
  text.resize(orvina::text::utf8Prefix(text, limit).size());
  return text + "… (truncated, " + std::to_string(total) + " bytes)";
}

std::string durationText(std::int64_t durationMs) { return std::to_string(durationMs) + " ms"; }

}  // namespace

std::string ApiLogger::formatResponseBody(std::string_view body) {
  if (auto json = orvina::json::parse(body); json && (json->is_object() || json->is_array())) {
    redactCredentials(*json);
    try {
      return capped(indentedLines(json->dump(2)), kMaxPrintedBodyBytes);
    } catch (const std::exception&) {
      // Not writable back: printed as received below.
    }
  }
  // Reached by text that is not JSON, by bare JSON values such as a number, and by JSON that could
  // not be written back.
  if (!orvina::text::isValidUtf8(body)) return "<Non-UTF-8 response body>";
  return capped(redactSecrets(body), kMaxPrintedBodyBytes);
}

std::string ApiLogger::responseMessage(ApiMethod method, std::string_view path, int statusCode,
                                       std::size_t bodyByteCount, std::int64_t durationMs,
                                       std::optional<std::string_view> responseBody) {
  // The path may carry credentials in its query, so it is redacted like the body.
  LogRecord record(std::string(rawValue(method)) + " " + redactTokensAndQueries(path));
  record.field(service_log::kStatus, std::to_string(statusCode));
  record.field(log_labels::duration, durationText(durationMs));
  record.field(service_log::kResponseSize, std::to_string(bodyByteCount) + " bytes");
  if (responseBody) record.field(service_log::kResponseBody, "\n" + std::string(kBodyIndent) + formatResponseBody(*responseBody));
  return record.text();
}

void ApiLogger::logResponse(ApiMethod method, std::string_view path, int statusCode, std::size_t bodyByteCount,
                            std::int64_t durationMs, bool successful, std::optional<std::string_view> responseBody) {
  apiLogger().write(
      successful ? QuvaLogger::Level::debug : QuvaLogger::Level::error,
      [&] {
        return responseMessage(method, path, statusCode, bodyByteCount, durationMs,
                               successful ? std::nullopt : responseBody);
      },
      QuvaLoggerOption::business);
}

void ApiLogger::logFailure(ApiMethod method, std::string_view path, const std::exception_ptr& error,
                           std::int64_t durationMs) {
  apiLogger().write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(std::string(rawValue(method)) + " " + redactTokensAndQueries(path) +
                         std::string(service_log::kRequestFailedSuffix))
            .field(log_labels::duration, durationText(durationMs))
            .field(log_labels::reason, ErrorMessageFormatter::format(error))
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace quva
