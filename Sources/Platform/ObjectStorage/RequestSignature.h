#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The object store's HMAC-SHA1 request signature, for the client that signs puts and for the
// emulator that checks them: one implementation, so the two can never drift apart. Pure functions,
// any thread. The secret key goes into the signature only; nothing here logs.
namespace orvina::platform::object_storage {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

// The parts of a request that the signature covers.
struct SignableRequest {
  std::string method;       // any case; signed in lower case
  std::string path;         // the URI path, decoded ("/folder/a b.png")
  NameValueList parameters;  // query parameters, decoded
  NameValueList headers;     // header fields to sign, decoded
};

// Seconds since 1970: the window in which a signature is valid.
struct KeyTime {
  std::int64_t start = 0;
  std::int64_t end = 0;
  // "start;end".
  std::string text() const;
};

// The members of an Authorization value.
struct SignedAuthorization {
  std::string algorithm;      // q-sign-algorithm, "sha1"
  std::string accessKeyId;    // q-ak
  std::string signTime;       // q-sign-time
  std::string keyTime;        // q-key-time
  std::vector<std::string> headerList;     // q-header-list, lower-case encoded names
  std::vector<std::string> parameterList;  // q-url-param-list
  std::string signature;      // q-signature, lower-case hex
};

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - _ . ~, in upper-case hex.
std::string percentEncode(std::string_view text);

// Lower-case hex of HMAC-SHA1(key, message) and of SHA1(message).
std::string hmacSha1Hex(std::string_view key, std::string_view message);
std::string sha1Hex(std::string_view message);

// The signature of `request` for `keyTime` ("start;end"), covering every header and parameter given.
std::string signRequest(std::string_view secretKey, std::string_view keyTime, const SignableRequest& request);

// The Authorization header value that signs `request` with the key pair for `keyTime`.
std::string authorizationHeader(std::string_view accessKeyId, std::string_view secretKey, const KeyTime& keyTime,
                                const SignableRequest& request);

// Reads an Authorization value; none when a member is missing, repeated or unknown.
std::optional<SignedAuthorization> parseAuthorization(std::string_view value);

// Compares two texts in time that depends only on their lengths.
bool constantTimeEquals(std::string_view left, std::string_view right);

}  // namespace orvina::platform::object_storage
