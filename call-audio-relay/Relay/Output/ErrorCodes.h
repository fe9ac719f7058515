#pragma once

// Every failure code the relay reports. The host matches these texts byte for byte.
//
// The "macos_..." codes keep their names on Linux, where they stand for the same platform calls made
// through PipeWire; the number after ":" is then the call's PipeWire result, a negative errno value.

namespace orvina::relay::codes {

inline constexpr const char* commandUnknown = "line_command_unknown";
inline constexpr const char* platformUnsupported = "macos_version_unsupported";
// The audio service (the PipeWire daemon) is not reachable: not started yet, or restarting.
inline constexpr const char* audioServiceUnavailable = "macos_audio_service_unavailable";
inline constexpr const char* audioFormatUnsupported = "macos_audio_format_unsupported";
inline constexpr const char* audioStreamCreateFailed = "macos_audio_stream_create_failed";
inline constexpr const char* audioStreamStartFailed = "macos_audio_stream_start_failed";
inline constexpr const char* noUsablePhysicalMicrophone = "no_usable_physical_microphone";
inline constexpr const char* noUsablePhysicalSpeaker = "no_usable_physical_speaker";
inline constexpr const char* selfTestFailedPrefix = "self_test_failed:";
inline constexpr const char* audioDeviceKindInvalid = "line_audio_device_kind_invalid";
inline constexpr const char* hangupUnavailable = "line_hangup_unavailable";
inline constexpr const char* callProcessUnavailable = "line_call_process_unavailable";
inline constexpr const char* captureNotStarted = "line_capture_not_started";
inline constexpr const char* playbackAudioInvalid = "line_playback_audio_invalid";
inline constexpr const char* captureTapFailed = "macos_audio_capture_tap_failed";
inline constexpr const char* captureMuteFailed = "macos_audio_capture_mute_failed";
inline constexpr const char* virtualRouteUnavailable = "virtual_audio_route_unavailable";
inline constexpr const char* virtualCallActive = "virtual_audio_call_active";
inline constexpr const char* virtualProbeSignalMissing = "virtual_audio_probe_signal_missing";

}  // namespace orvina::relay::codes
