#include "QuvaSDK/Service/Network/ApiLogger.h"

#include "Platform/Json/JsonText.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Service/ServiceLogTitles.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quva {
namespace {

constexpr std::string_view kBodyIndent = "   ";
constexpr std::string_view kRedacted = "<redacted>";

const QuvaLogger& apiLogger() {
  static const QuvaLogger logger("API");
  return logger;
}

// Member names that carry secrets (compared lower-case, without "_" and "-"), such as "api_key",
// "accessKeySecret", "securityToken" or "password".
bool isCredentialName(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static constexpr std::array<std::string_view, 8> kMarks = {"apikey",   "token",      "secret",        "password",
                                                             "passwd",   "credential", "authorization", "signature"};
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view mark) { return folded.find(mark) != std::string::npos; });
}

// How many backslashes stand right before `position`.
std::size_t backslashesBefore(std::string_view text, std::size_t position) {
  std::size_t count = 0;
  while (count < position && text[position - count - 1] == '\\') ++count;
  return count;
}

// Redacts the string values of credential members in text that is not (or no longer) a JSON value:
// a cut body, or JSON kept inside a string, where the quotes of a member such as \"room_token\" are
// escaped once per level. A value whose end is missing is redacted to the end of the text.
std::string redactCredentialText(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open + 1)) {
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::size_t level = backslashesBefore(text, close);  // the escaping of the member's quotes
    if (backslashesBefore(text, open) != level || !isCredentialName(text.substr(open + 1, close - open - 1 - level))) {
      continue;
    }
    std::size_t at = close + 1;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size() || text[at] != ':') continue;
    ++at;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (text.substr(at, level) != std::string(level, '\\') || at + level >= text.size() || text[at + level] != '"') {
      continue;
    }
    const std::size_t valueStart = at + level + 1;
    // The value ends at the first quote escaped like the member's own; quotes inside it carry more
    // backslashes (2 * level + 1 more at each further level).
    std::size_t valueEnd = text.find('"', valueStart);
    while (valueEnd != std::string_view::npos &&
           backslashesBefore(text, valueEnd) % (2 * (level + 1)) != level) {
      valueEnd = text.find('"', valueEnd + 1);
    }
    const std::size_t cut = valueEnd == std::string_view::npos ? text.size() : valueEnd - level;
    out.append(text.substr(copied, valueStart - copied));
    out.append(kRedacted);
    copied = cut;
    if (valueEnd == std::string_view::npos) break;
    open = valueEnd;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

void redactCredentials(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (isCredentialName(name)) {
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
    if (text.find('"') == std::string::npos) return;
    if (auto inner = orvina::json::parse(text); inner && (inner->is_object() || inner->is_array())) {
      redactCredentials(*inner);
      value = inner->dump();
    } else {
      value = redactCredentialText(text);
    }
  }
}

std::string indentedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(kBodyIndent);
  }
  return out;
}

// Cuts valid UTF-8 text to at most `limit` bytes without splitting a character.
std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const auto total = text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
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
  if (!orvina::text::isValidUtf8(body)) return "<Non-UTF-8 response body>";
  return capped(redactCredentialText(body), kMaxPrintedBodyBytes);
}

std::string ApiLogger::responseMessage(ApiMethod method, std::string_view path, int statusCode,
                                       std::size_t bodyByteCount, std::int64_t durationMs,
                                       std::optional<std::string_view> responseBody) {
  LogRecord record(std::string(rawValue(method)) + " " + std::string(path));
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
        return LogRecord(std::string(rawValue(method)) + " " + std::string(path) + std::string(service_log::kRequestFailedSuffix))
            .field(log_labels::duration, durationText(durationMs))
            .field(log_labels::reason, ErrorMessageFormatter::format(error))
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace quva
