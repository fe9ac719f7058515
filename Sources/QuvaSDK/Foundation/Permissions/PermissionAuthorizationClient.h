#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace quva {

enum class MediaPermission { camera, microphone };
inline constexpr std::array<MediaPermission, 2> kAllMediaPermissions = {MediaPermission::camera,
                                                                        MediaPermission::microphone};

// The platform's four capture authorization states, in its numbering 0 to 3.
enum class MediaAuthorizationStatus { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// A platform status value as a status; values outside 0...3 count as denied.
MediaAuthorizationStatus mediaAuthorizationStatusFromPlatformValue(std::int64_t value);

// The platform's capture authorization as two replaceable operations. Both may be called from any
// thread; `requestAccess` answers whether access was granted, or fails.
struct PermissionAuthorizationClient {
  std::function<MediaAuthorizationStatus(MediaPermission)> authorizationStatus;
  std::function<boost::asio::awaitable<bool>(MediaPermission)> requestAccess;

  // This machine's authorization. Linux asks no one: the camera is denied only when video device
  // nodes exist and none of them opens for reading and writing; the microphone is authorized. A
  // request answers whether the status is authorized and never fails.
  static PermissionAuthorizationClient live();
  // The same over another device directory.
  static PermissionAuthorizationClient deviceNodes(std::filesystem::path devices);
};

}  // namespace quva
