#pragma once

#include <string>
#include <string_view>

// Redaction of secrets in text that goes to a log: the API request log and the video host's failure
// lines. Each function finds a secret by where it stands or by its shape, never by knowing its value.
// Pure functions; any thread.
namespace quva::secret_redaction {

// What stands in for every redacted value.
inline constexpr std::string_view kRedacted = "<redacted>";

// Member names that carry secrets (compared lower-case, without "_" and "-"), such as "api_key",
// "accessKeySecret", "securityToken" or "password".
bool isCredentialName(std::string_view name);

// Redacts what no member name gives away: room and session tokens of a known shape, the values of
// credential parameters in URL queries ("?token=...", "&q-signature=...") and the user and password
// of a URL ("https://user:password@host").
std::string redactTokensAndQueries(std::string_view text);

// Redacts the string values of credential members in text that is not (or no longer) a JSON value:
// a cut body, or JSON kept inside a string, where the quotes of a member such as \"room_token\" are
// escaped once per level. A value whose end is missing is redacted to the end of the text.
std::string redactCredentialText(std::string_view text);

// Both of the above, for free text such as an error's message.
std::string redactSecrets(std::string_view text);

}  // namespace quva::secret_redaction
