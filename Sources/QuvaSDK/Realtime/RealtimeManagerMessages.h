#pragma once

#include <string_view>

// The texts of the realtime manager's own refusals, compared verbatim by tests. Those it shares with
// the orchestration managers are in RealtimeMessages.h.
namespace quva::realtime_manager_messages {

inline constexpr std::string_view kAudioVolumeOutOfRange = "Audio volume must be between 0 and 1";

// Connect.
inline constexpr std::string_view kConnectionAlreadyOpen = "Realtime connection is already open";
inline constexpr std::string_view kForeignLocalStream =
    "The local stream must be created and started by this realtime manager";
inline constexpr std::string_view kLocalFormatUnavailable = "Local video format is unavailable";

// Generation start and camera switch.
inline constexpr std::string_view kNoRemoteStream = "Realtime connection has no remote stream";
inline constexpr std::string_view kConnectionNotOpen = "Realtime connection is not open";
inline constexpr std::string_view kSwitchWhileTransitioning =
    "Camera switching is unavailable while realtime is transitioning";
inline constexpr std::string_view kSwitchWhileStarting =
    "Camera switching is unavailable while realtime generation is starting";

// Quality levels.
inline constexpr std::string_view kQualityOnlyWhileGenerating = "Quality levels can only be changed while generating";

// Local media streams (the media controller has the other texts).
inline constexpr std::string_view kDisconnectBeforeStoppingCamera =
    "Disconnect realtime before stopping the local camera stream";
inline constexpr std::string_view kDisconnectBeforeStoppingExternal =
    "Disconnect realtime before stopping the external video stream";
inline constexpr std::string_view kDisconnectBeforeUpdatingFormat = "Disconnect realtime before updating the camera format";
inline constexpr std::string_view kPreviewMustBeReady = "Camera preview must be ready before updating its format";

}  // namespace quva::realtime_manager_messages
