/*
 * Mints and checks room tokens that carry their expiry and nonce in clear, while app id, channel
 * and account enter only through the MAC. Both directions go through signature(), so its field
 * order and encoding are part of the token format: a change there invalidates tokens already
 * handed out. Verification recomputes the MAC from the caller's claims plus the expiry and nonce
 * found in the token. Nothing is stored, and comparing the returned expiry with a clock is left to
 * the caller.
 */
#include "Platform/RtcLoopback/RoomToken.h"

#include "Platform/Text/Text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvina::platform::rtc_loopback {
namespace {

constexpr std::string_view kPrefix = "v1.";
constexpr std::size_t kNonceBytes = 16;

// The length goes first as four little-endian bytes: "ab","c" signs as 2,ab,1,c but "a","bc" as
// 1,a,2,bc.
void appendField(std::string& out, std::string_view field) {
  const auto size = std::uint32_t(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(char(size >> (8 * i)));
  out.append(field);
}

std::vector<std::uint8_t> signature(std::string_view secret, std::string_view appId, std::string_view channelId,
                                    std::string_view userAccount, std::int64_t expirySeconds, std::string_view nonce) {
  std::string message;
  appendField(message, appId);
  appendField(message, channelId);
  appendField(message, userAccount);
  appendField(message, std::to_string(expirySeconds));
  appendField(message, nonce);
  // HMAC needs room for the largest digest and reports the size it wrote, 32 bytes for SHA-256, to
  // which the vector is then cut.
  std::vector<std::uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &length);
  mac.resize(length);
  return mac;
}

}  // namespace

std::string mintRoomToken(std::string_view secret, const RoomTokenClaims& claims) {
  // Fractions of a second are dropped here, so verifying gives back a whole second that may be
  // slightly earlier than claims.expiry.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(claims.expiry.time_since_epoch()).count();
  std::array<std::uint8_t, kNonceBytes> random{};
  if (RAND_bytes(random.data(), int(random.size())) != 1) throw std::runtime_error("no random bytes for a room token");
  // The nonce is signed as this text, not as raw bytes, so verifying can pass the token's slice on
  // without decoding it.
  const std::string nonce = text::base64UrlEncode(random);
  return std::string(kPrefix) + std::to_string(expiry) + "." + nonce + "." +
         text::base64UrlEncode(signature(secret, claims.appId, claims.channelId, claims.userAccount, expiry, nonce));
}

std::optional<std::chrono::system_clock::time_point> verifyRoomToken(std::string_view secret, std::string_view token,
                                                                     std::string_view appId,
                                                                     std::string_view channelId,
                                                                     std::string_view userAccount) {
  if (!token.starts_with(kPrefix)) return std::nullopt;
  token.remove_prefix(kPrefix.size());
  const auto firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return std::nullopt;
  const auto secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return std::nullopt;
  std::int64_t expiry = 0;
  const auto digits = token.substr(0, firstDot);
  // from_chars stops quietly at the first non-digit: "12x" gives 12 with `end` at the x, hence the
  // check of `end`. "012" also parses as 12 and fails only against the reprinted "12".
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expiry);
  // Only the digits minting writes: no sign, no leading zero.
  if (error != std::errc{} || end != digits.data() + digits.size() || expiry < 0 || digits != std::to_string(expiry)) {
    return std::nullopt;
  }
  const auto nonce = token.substr(firstDot + 1, secondDot - firstDot - 1);
  const auto mac = token.substr(secondDot + 1);
  if (nonce.empty()) return std::nullopt;
  // Compared as text: another spelling of the same bytes (padding, stray low bits) is not the token.
  const std::string expected = text::base64UrlEncode(signature(secret, appId, channelId, userAccount, expiry, nonce));
  // The sizes must match first, because CRYPTO_memcmp reads expected.size() bytes from both sides.
  if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(expiry));
}

}  // namespace orvina::platform::rtc_loopback
