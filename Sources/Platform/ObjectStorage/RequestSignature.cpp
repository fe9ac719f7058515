/*
 * Builds, reads and compares the store's request signatures. authorizationHeader turns the key
 * time into text, has signRequest compute the signature over the canonical lists, and joins
 * everything into one "name=value" string; parseAuthorization takes such a string apart again. A
 * checker can rebuild the signature with signRequest and compare it through constantTimeEquals.
 * Signing and the name lists share canonical, so they agree on order and spelling. There is no
 * shared mutable state.
 */
#include "Platform/ObjectStorage/RequestSignature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace orvina::platform::object_storage {

namespace {

// Writes the high four bits first and keeps leading zeros, so byte 0x0a becomes "0a" and the
// result has exactly two digits per byte.
std::string toHex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (std::size_t index = 0; index < count; ++index) {
    hex.push_back(kDigits[bytes[index] >> 4]);
    hex.push_back(kDigits[bytes[index] & 0x0f]);
  }
  return hex;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return lower;
}

// The sorted "name=value" list and the ";" list of names, names lower-cased, both sides encoded.
std::pair<std::string, std::string> canonical(const NameValueList& pairs) {
  std::multimap<std::string, std::string> sorted;
  // Names are lower-cased after encoding, which also lowers their hex digits: "A/b" becomes
  // "a%2fb", while the same text as a value stays "A%2Fb". The multimap sorts by the finished name
  // and keeps repeated names in the order given.
  for (const auto& [name, value] : pairs) sorted.emplace(lowercase(percentEncode(name)), percentEncode(value));
  std::string joined;
  std::string names;
  // Host "h" and Content-Type "image/png" give "content-type=image%2Fpng&host=h" and
  // "content-type;host".
  for (const auto& [name, value] : sorted) {
    if (!joined.empty()) {
      joined += '&';
      names += ';';
    }
    joined += name + '=' + value;
    names += name;
  }
  return {joined, names};
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  // Without this check an empty list would come back as one empty name. Elsewhere empty items are
  // kept: "a;" gives "a" and "".
  if (text.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(';', start);
    items.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return items;
}

}  // namespace

std::string KeyTime::text() const { return std::to_string(start) + ";" + std::to_string(end); }

std::string percentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Bytes above 0x7f must not be negative, either for std::isalnum or for the index into
    // kDigits. UTF-8 is encoded byte by byte, so the bytes C3 A9 become "%C3%A9". A slash is
    // encoded as well.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[byte >> 4]);
      encoded.push_back(kDigits[byte & 0x0f]);
    }
  }
  return encoded;
}

std::string hmacSha1Hex(std::string_view key, std::string_view message) {
  // Has room for the longest digest OpenSSL produces; HMAC sets length to the bytes it wrote, 20
  // for SHA-1, which gives 40 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), digest, &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  return toHex(digest, length);
}

std::string sha1Hex(std::string_view message) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  return toHex(digest, sizeof digest);
}

// Works in two stages: the secret key signs the key time, and the hex text of that result, not its
// raw bytes, is the key for the final signature.
std::string signRequest(std::string_view secretKey, std::string_view keyTime, const SignableRequest& request) {
  const std::string signKey = hmacSha1Hex(secretKey, keyTime);
  // Each part ends in a newline, even an empty one. A PUT of "/a b.png" without parameters starts
  // "put\n/a b.png\n\n", followed by the header list. Changing a separator changes the signature.
  const std::string httpString = lowercase(request.method) + "\n" + request.path + "\n" +
                                 canonical(request.parameters).first + "\n" + canonical(request.headers).first + "\n";
  const std::string stringToSign = "sha1\n" + std::string(keyTime) + "\n" + sha1Hex(httpString) + "\n";
  return hmacSha1Hex(signKey, stringToSign);
}

std::string authorizationHeader(std::string_view accessKeyId, std::string_view secretKey, const KeyTime& keyTime,
                                const SignableRequest& request) {
  // One text serves both time members and the signature, so the three cannot differ.
  const std::string time = keyTime.text();
  return "q-sign-algorithm=sha1&q-ak=" + std::string(accessKeyId) + "&q-sign-time=" + time + "&q-key-time=" + time +
         "&q-header-list=" + canonical(request.headers).second +
         "&q-url-param-list=" + canonical(request.parameters).second +
         "&q-signature=" + signRequest(secretKey, time, request);
}

std::optional<SignedAuthorization> parseAuthorization(std::string_view value) {
  std::map<std::string, std::string, std::less<>> members;
  std::size_t start = 0;
  // The bound includes value.size() so that an empty value or a trailing "&" yields one more,
  // empty member, which is rejected for lacking "=". After the last member start is size + 1 and
  // the loop ends.
  while (start <= value.size()) {
    const auto end = std::min(value.find('&', start), value.size());
    const std::string_view member = value.substr(start, end - start);
    // Splits at the first "=", so a member's value may itself contain one.
    const auto equals = member.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (!members.emplace(std::string(member.substr(0, equals)), std::string(member.substr(equals + 1))).second) {
      return std::nullopt;
    }
    start = end + 1;
  }
  static constexpr std::string_view kNames[] = {"q-sign-algorithm", "q-ak",           "q-sign-time", "q-key-time",
                                                "q-header-list",    "q-url-param-list", "q-signature"};
  // Seven distinct members that include all seven names leave no room for an unknown one. The
  // values themselves are passed on unchecked.
  if (members.size() != std::size(kNames)) return std::nullopt;
  for (const auto name : kNames) {
    if (!members.contains(name)) return std::nullopt;
  }
  return SignedAuthorization{members["q-sign-algorithm"], members["q-ak"],
                             members["q-sign-time"],      members["q-key-time"],
                             splitList(members["q-header-list"]), splitList(members["q-url-param-list"]),
                             members["q-signature"]};
}

bool constantTimeEquals(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  unsigned char difference = 0;
  // Gathers the differing bits of all positions instead of stopping at the first: "a" against "b"
  // leaves 0x03, and later equal bytes cannot clear it.
  for (std::size_t index = 0; index < left.size(); ++index) difference |= (unsigned char)(left[index] ^ right[index]);
  return difference == 0;
}

}  // namespace orvina::platform::object_storage
