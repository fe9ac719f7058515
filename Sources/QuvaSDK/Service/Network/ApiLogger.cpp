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

bool isTokenCharacter(char c, std::string_view extra) {
  return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
}

// Where a run of token characters from `at` ends.
std::size_t tokenEnd(std::string_view text, std::size_t at, std::string_view extra) {
  while (at < text.size() && isTokenCharacter(text[at], extra)) ++at;
  return at;
}

bool startsWord(std::string_view text, std::size_t at) {
  return at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
}

// The end of a room or session token that starts at `at`, whatever member (if any) holds it: the
// loopback hub's "v1.<expiry>.<nonce>.<mac>", the RTC network's "006..."/"007..." tokens and JSON web
// tokens. Zero when none starts there.
std::size_t tokenAt(std::string_view text, std::size_t at) {
  constexpr std::string_view kBase64 = "+/=";
  if (!startsWord(text, at)) return 0;
  const auto rest = text.substr(at);
  if (rest.starts_with("v1.")) {
    const auto digits = tokenEnd(text, at + 3, "");
    if (digits == at + 3 || digits >= text.size() || text[digits] != '.') return 0;
    const auto end = tokenEnd(text, digits + 1, "-_.");
    return end - digits - 1 >= 16 ? end : 0;
  }
  if (rest.starts_with("006") || rest.starts_with("007")) {
    const auto end = tokenEnd(text, at, kBase64);
    return end - at >= 64 ? end : 0;
  }
  if (rest.starts_with("eyJ")) {
    const auto end = tokenEnd(text, at, "-_.");
    return std::count(text.begin() + at, text.begin() + end, '.') >= 1 && end - at >= 20 ? end : 0;
  }
  return 0;
}

// Query parameters that carry secrets: credential names, and the short signature names of signed URLs.
bool isCredentialParameter(std::string_view name) {
  std::string lower;
  for (const char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return isCredentialName(name) || lower == "sign" || lower == "sig";
}

// Redacts what no member name gives away: tokens of a known shape, and the values of credential
// parameters in URL queries ("?token=...", "&q-signature=...").
std::string redactTokensAndQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const auto end = tokenAt(text, at)) {
      out.append(kRedacted);
      at = end;
      continue;
    }
    out.push_back(text[at]);
    if (text[at] == '?' || text[at] == '&') {
      const auto nameEnd = tokenEnd(text, at + 1, "-_.");
      if (nameEnd < text.size() && text[nameEnd] == '=' && isCredentialParameter(text.substr(at + 1, nameEnd - at - 1))) {
        out.append(text.substr(at + 1, nameEnd - at));
        out.append(kRedacted);
        at = nameEnd + 1;
        while (at < text.size() && std::string_view("&#\"'\\ \t\r\n<>").find(text[at]) == std::string_view::npos) ++at;
        continue;
      }
    }
    ++at;
  }
  return out;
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
    if (text.find('"') == std::string::npos) {
      value = redactTokensAndQueries(text);
    } else if (auto inner = orvina::json::parse(text); inner && (inner->is_object() || inner->is_array())) {
      redactCredentials(*inner);
      value = inner->dump();
    } else {
      value = redactTokensAndQueries(redactCredentialText(text));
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
  if (!orvina::text::isValidUtf8(body)) return "<Non-UTF-8 response body>";
  return capped(redactTokensAndQueries(redactCredentialText(body)), kMaxPrintedBodyBytes);
}

std::string ApiLogger::responseMessage(ApiMethod method, std::string_view path, int statusCode,
                                       std::size_t bodyByteCount, std::int64_t durationMs,
                                       std::optional<std::string_view> responseBody) {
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
