/*
 * Holds message constants as views of string literals, which last for the whole program, so a view
 * can be kept or passed on freely. Being inline, they can be included in several source files
 * without duplicate definitions.
 */
#pragma once

#include <string_view>

// The exact texts of stream control's own errors; tests compare them verbatim.
namespace quva::stream_errors {

// Encoder settings.
inline constexpr std::string_view uplinkSizeNotMultipleOf4 = "Uplink video width and height must be multiples of 4";
inline constexpr std::string_view bitrateOutOfRange = "Realtime video format exceeds the supported bitrate range";
inline constexpr std::string_view minimumAboveMaximumAfterDefaults =
    "Minimum bitrate must not exceed maximum bitrate after applying SDK defaults";

// Room events and the room.
inline constexpr std::string_view eventEncodingFailed = "Failed to encode RTC room event";
inline constexpr std::string_view invalidReturnDimensions = "Invalid return video dimensions";
inline constexpr std::string_view leaveBeforeJoining = "Leave the current RTC room before joining another one";
inline constexpr std::string_view joinCancelled = "RTC room join was cancelled";
inline constexpr std::string_view roomNotJoined = "RTC room is not joined";

// The stream controller.
inline constexpr std::string_view emptyRoomID = "RTC room ID cannot be empty";
inline constexpr std::string_view resetBeforeConfiguring = "Reset the current RTC room before configuring another one";
inline constexpr std::string_view configureBeforePublishing = "Configure an RTC room before publishing the local stream";
// Thrown when audio is activated without a running task or before its video stream is confirmed.
inline constexpr std::string_view remoteAudioUnavailable = "Remote generation audio stream is unavailable";
// Goes to the error listener, not to a caller, when confirmed video is withdrawn during a task.
inline constexpr std::string_view remoteVideoUnavailable = "Remote video stream is unavailable";
inline constexpr std::string_view emptyTaskID = "Realtime generation task ID cannot be empty";
inline constexpr std::string_view roomNotConfigured = "RTC room is not configured";
inline constexpr std::string_view generationAlreadyActive = "Realtime generation is already active";
// Shared by two limits: the signal not leaving the queue in time, and the confirmation not
// arriving.
inline constexpr std::string_view generationStartTimedOut = "Realtime generation start timed out";
// Used for a cancelled start or wait, for a stop or reset that ends a pending start, and when the
// controller is destroyed.
inline constexpr std::string_view generationStartCancelled = "Realtime generation start cancelled";

}  // namespace quva::stream_errors
