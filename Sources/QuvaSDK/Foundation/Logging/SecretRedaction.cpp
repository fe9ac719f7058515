#include "QuvaSDK/Foundation/Logging/SecretRedaction.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quva::secret_redaction {
namespace {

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

// What ends a URL inside text.
constexpr std::string_view kUrlEnd = "\"'\\ \t\r\n<>";

bool endsPart(char c, std::string_view also) {
  return kUrlEnd.find(c) != std::string_view::npos || also.find(c) != std::string_view::npos;
}

// Where the user and password of a URL whose "://" stands at `at` end (at the "@" before its host);
// zero when its authority holds none.
std::size_t userInfoEnd(std::string_view text, std::size_t at) {
  if (!text.substr(at).starts_with("://")) return 0;
  const std::size_t start = at + 3;
  std::size_t end = start;
  while (end < text.size() && !endsPart(text[end], "/?#")) ++end;
  const auto sign = text.substr(start, end - start).rfind('@');
  return sign == std::string_view::npos ? 0 : start + sign;
}

// How many backslashes stand right before `position`.
std::size_t backslashesBefore(std::string_view text, std::size_t position) {
  std::size_t count = 0;
  while (count < position && text[position - count - 1] == '\\') ++count;
  return count;
}

}  // namespace

bool isCredentialName(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static constexpr std::array<std::string_view, 8> kMarks = {"apikey",   "token",      "secret",        "password",
                                                             "passwd",   "credential", "authorization", "signature"};
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view mark) { return folded.find(mark) != std::string::npos; });
}

std::string redactTokensAndQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const auto end = tokenAt(text, at)) {
      out.append(kRedacted);
      at = end;
      continue;
    }
    if (const auto sign = userInfoEnd(text, at)) {
      out.append("://");
      out.append(kRedacted);
      at = sign;
      continue;
    }
    out.push_back(text[at]);
    if (text[at] == '?' || text[at] == '&') {
      const auto nameEnd = tokenEnd(text, at + 1, "-_.");
      if (nameEnd < text.size() && text[nameEnd] == '=' && isCredentialParameter(text.substr(at + 1, nameEnd - at - 1))) {
        out.append(text.substr(at + 1, nameEnd - at));
        out.append(kRedacted);
        at = nameEnd + 1;
        while (at < text.size() && !endsPart(text[at], "&#")) ++at;
        continue;
      }
    }
    ++at;
  }
  return out;
}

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

std::string redactSecrets(std::string_view text) { return redactTokensAndQueries(redactCredentialText(text)); }

}  // namespace quva::secret_redaction
