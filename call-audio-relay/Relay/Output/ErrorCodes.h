#pragma once

// Every failure code the relay reports. The host matches these texts byte for byte.
//
// The "macos_..." codes keep their names on Linux, where they stand for the same platform calls made
// through PipeWire; the number after ":" is then the call's PipeWire result, a negative errno value.

namespace orvina::relay::codes {

inline constexpr const char* commandUnknown = "line_command_unknown";
inline constexpr const char* platformUnsupported = "macos_version_unsupported";
inline constexpr const char* audioFormatUnsupported = "macos_audio_format_unsupported";
inline constexpr const char* audioStreamCreateFailed = "macos_audio_stream_create_failed";
inline constexpr const char* audioStreamStartFailed = "macos_audio_stream_start_failed";
inline constexpr const char* noUsablePhysicalMicrophone = "no_usable_physical_microphone";
inline constexpr const char* noUsablePhysicalSpeaker = "no_usable_physical_speaker";
inline constexpr const char* selfTestFailedPrefix = "self_test_failed:";
// Given by the entry modes this build does not contain yet.
inline constexpr const char* modeUnavailable = "line_mode_unavailable";

}  // namespace orvina::relay::codes
