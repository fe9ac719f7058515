/*
 * Lets a caller proceed only when the authorization client reports or grants access, and otherwise
 * throws the permission's own QuvaError. Both public checks pass their code and text to
 * ensurePermission, which reads the status first and sends a request only while it is
 * undetermined.
 */
#include "QuvaSDK/Foundation/Permissions/PermissionManager.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Permissions/PermissionLogTitles.h"

#include <exception>
#include <string>

namespace quva {

namespace {

constexpr std::string_view kCameraDenied = "Camera permission is unavailable or was denied";
constexpr std::string_view kMicrophoneDenied = "Microphone permission is unavailable or was denied";

const QuvaLogger& logger() {
  static const QuvaLogger instance("Permission");
  return instance;
}

}  // namespace

PermissionManager::PermissionManager(PermissionAuthorizationClient authorizationClient)
    : authorizationClient_(std::move(authorizationClient)) {}

boost::asio::awaitable<void> PermissionManager::ensureCameraPermission() {
  co_await ensurePermission(MediaPermission::camera, QuvaErrorCode::cameraPermissionDenied, kCameraDenied);
}

boost::asio::awaitable<void> PermissionManager::ensureMicrophonePermission() {
  co_await ensurePermission(MediaPermission::microphone, QuvaErrorCode::microphonePermissionDenied, kMicrophoneDenied);
}

// The manager and the characters behind errorMessage are used after the suspension, so both must
// outlive the awaitable; the constants above last for the whole program.
boost::asio::awaitable<void> PermissionManager::ensurePermission(MediaPermission permission, QuvaErrorCode errorCode,
                                                                 std::string_view errorMessage) const {
  const auto denied = [&] { return QuvaError(errorCode, std::string(errorMessage)); };
  switch (authorizationClient_.authorizationStatus(permission)) {
    case MediaAuthorizationStatus::authorized:
      co_return;
    case MediaAuthorizationStatus::restricted:
    case MediaAuthorizationStatus::denied:
      throw denied();
    case MediaAuthorizationStatus::notDetermined:
      break;
  }
  // Stays false when the request throws, so a failed request ends in the same denied error as a
  // refusal.
  bool granted = false;
  std::exception_ptr failure;
  try {
    granted = co_await authorizationClient_.requestAccess(permission);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The cause goes to the log only; the error thrown below carries just the fixed message.
    logger().write(
        QuvaLogger::Level::error,
        [&] {
          return LogRecord(std::string(permission_log::kRequestFailed))
              .field(log_labels::reason, localizedDescription(failure))
              .text();
        },
        QuvaLoggerOption::business);
  }
  if (!granted) throw denied();
}

}  // namespace quva
