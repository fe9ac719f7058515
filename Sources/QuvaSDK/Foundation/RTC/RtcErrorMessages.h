#pragma once

#include <string_view>

// The exact texts of the RTC adapter's own errors.
namespace quva::rtc_messages {

// Engine events ("RTC_ERROR" failures of a room, "MEDIA_ERROR" of the engine's camera).
inline constexpr std::string_view kConnectionFailedPrefix = "Agora connection failed: ";
inline constexpr std::string_view kTokenExpired = "Agora RTC token expired";
inline constexpr std::string_view kCameraCaptureFailedPrefix = "Agora camera capture failed (reason: ";

// Frame conversion ("INVALID_CONFIGURATION").
inline constexpr std::string_view kFrameDimensionsOutOfRange = "Video frame dimensions exceed the RTC range";
inline constexpr std::string_view kFramePlaneTooSmall = "Video frame plane is smaller than its dimensions";
inline constexpr std::string_view kAudioFrameSize = "Audio frame must contain exactly 960 bytes";

// "Video frame requires <n> data planes".
inline constexpr std::string_view kFramePlaneCountPrefix = "Video frame requires ";
inline constexpr std::string_view kFramePlaneCountSuffix = " data planes";

}  // namespace quva::rtc_messages
