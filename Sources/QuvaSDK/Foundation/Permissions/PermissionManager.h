#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Permissions/PermissionAuthorizationClient.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quva {

// Makes sure the user allows the camera or the microphone before the SDK opens it.
class PermissionManaging {
 public:
  virtual ~PermissionManaging() = default;
  // Return when access is available; fail with "CAMERA_PERMISSION_DENIED" /
  // "MICROPHONE_PERMISSION_DENIED" otherwise.
  virtual boost::asio::awaitable<void> ensureCameraPermission() = 0;
  virtual boost::asio::awaitable<void> ensureMicrophonePermission() = 0;
};

// The one PermissionManaging, over a replaceable authorization client. No mutable state: any number
// of callers, on any executors, each waiting only for its own request. Asks the system only while the
// user has not decided; a denied or restricted status fails at once.
class PermissionManager final : public PermissionManaging {
 public:
  explicit PermissionManager(PermissionAuthorizationClient authorizationClient = PermissionAuthorizationClient::live());

  boost::asio::awaitable<void> ensureCameraPermission() override;
  boost::asio::awaitable<void> ensureMicrophonePermission() override;

  boost::asio::awaitable<void> ensurePermission(MediaPermission permission, QuvaErrorCode errorCode,
                                                std::string_view errorMessage) const;

  const PermissionAuthorizationClient& authorizationClient() const { return authorizationClient_; }

 private:
  const PermissionAuthorizationClient authorizationClient_;
};

}  // namespace quva
