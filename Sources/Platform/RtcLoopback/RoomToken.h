#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvina::platform::rtc_loopback {

// Room tokens of the loopback hub: "v1." + expiry (seconds since 1970) + "." + a random nonce
// (base64url) + "." + base64url of HMAC-SHA256(secret, app id, channel, account, expiry, nonce), each
// field length-prefixed so that no two field lists sign the same bytes. The nonce makes every minted
// token distinct, so that the hub can retire one token without retiring its claims. Only the hub side
// (the hub and whoever issues tokens for it) knows the secret; neither the secret nor a token is ever
// logged. Pure functions (minting draws random bytes), any thread.
struct RoomTokenClaims {
  std::string appId;
  std::string channelId;
  std::string userAccount;
  std::chrono::system_clock::time_point expiry;
};

std::string mintRoomToken(std::string_view secret, const RoomTokenClaims& claims);

// The token's expiry when it is exactly the text mintRoomToken() makes (canonical digits and
// base64url, nothing added) and signed with `secret` for exactly these app id, channel and account
// (compared in constant time); none otherwise. Expiry is not judged here.
std::optional<std::chrono::system_clock::time_point> verifyRoomToken(std::string_view secret, std::string_view token,
                                                                     std::string_view appId,
                                                                     std::string_view channelId,
                                                                     std::string_view userAccount);

}  // namespace orvina::platform::rtc_loopback
