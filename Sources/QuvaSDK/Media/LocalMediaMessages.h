/*
 * Holds the fixed texts that the media controller puts into its errors, grouped by the error code
 * they go with.
 */
#pragma once

#include <string_view>

// The exact texts of the media controller's errors.
namespace quva::local_media_messages {

// "INVALID_CONFIGURATION".
inline constexpr std::string_view kStopBeforeCreating = "Stop the current local media stream before creating another one";
inline constexpr std::string_view kExternalUnavailable = "External video input is unavailable";
// Also used after the camera's capture was stopped while its source is still the active one.
inline constexpr std::string_view kOperationInProgress = "Another local media operation is already in progress";
// For a format change; switching the camera uses the next text, under another code.
inline constexpr std::string_view kCameraPreviewNotStarted = "Camera preview is not started";
// "RTC_ERROR".
inline constexpr std::string_view kLocalCameraPreviewNotStarted = "Local camera preview is not started";
// "CANCELLED".
inline constexpr std::string_view kCreationCancelled = "Local media stream creation was cancelled";

}  // namespace quva::local_media_messages
