/*
 * Answers permission queries from the state of the video device nodes. The request closure holds a
 * copy of the status closure, so both follow the same rule, and each call lists the directory
 * afresh.
 */
#include "QuvaSDK/Foundation/Permissions/PermissionAuthorizationClient.h"

#include "Platform/Media/CameraNodeAccess.h"

namespace quva {

MediaAuthorizationStatus mediaAuthorizationStatusFromPlatformValue(std::int64_t value) {
  // Checked before the cast, which would let 4 or -1 through as a value with no enumerator.
  if (value < 0 || value > 3) return MediaAuthorizationStatus::denied;
  return MediaAuthorizationStatus(value);
}

PermissionAuthorizationClient PermissionAuthorizationClient::deviceNodes(std::filesystem::path devices) {
  auto status = [devices = std::move(devices)](MediaPermission permission) {
    if (permission == MediaPermission::microphone) return MediaAuthorizationStatus::authorized;
    const auto nodes = orvina::platform::listVideoDeviceNodes(devices);
    // No nodes counts as authorized, so a machine without a camera is not reported as a refusal.
    if (nodes.empty() || orvina::platform::canOpenAnyForReadWrite(nodes)) return MediaAuthorizationStatus::authorized;
    return MediaAuthorizationStatus::denied;
  };
  // The coroutine reads status from this closure, so the client must outlive the awaited request.
  auto request = [status](MediaPermission permission) -> boost::asio::awaitable<bool> {
    co_return status(permission) == MediaAuthorizationStatus::authorized;
  };
  return {status, request};
}

PermissionAuthorizationClient PermissionAuthorizationClient::live() { return deviceNodes("/dev"); }

}  // namespace quva
