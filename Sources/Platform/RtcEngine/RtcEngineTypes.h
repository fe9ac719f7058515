#pragma once

// The value types of the RTC engine seam: what crosses between the SDK and an engine behind
// AgoraRtcRoomEngine, AgoraRtcCameraEngine and RtcEngine. They belong to no vendor SDK; an engine
// implementation translates its own types into these. Numeric values of the enumerations are the
// engine's wire of meaning (profiles, roles, modes, states, reasons); an engine may report values
// that have no name here, and receivers treat those as "other".

#include "Platform/Media/ByteBuffer.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace orvina::platform {

// An engine status: 0 success, negative failure; some operations return a non-negative id.
using RtcEngineStatus = std::int32_t;
// The engine's numeric user id within a channel.
using RtcUid = std::uint64_t;

enum class RtcChannelProfile : int { communication = 0, liveBroadcasting = 1 };
enum class RtcClientRole : int { broadcaster = 1, audience = 2 };

// The engine's network quality of one direction, 0 to 8. Converted by RtcQualityConverter.
enum class RtcNetworkQuality : std::uint32_t {
  unknown = 0, excellent = 1, good = 2, poor = 3, bad = 4, veryBad = 5, down = 6, unsupported = 7, detecting = 8
};

enum class RtcConnectionState : int { disconnected = 1, connecting = 2, connected = 3, reconnecting = 4, failed = 5 };

// Remote video stream states and the reasons the bridge looks at.
enum class RtcRemoteVideoState : int { stopped = 0, starting = 1, decoding = 2, frozen = 3, failed = 4 };
enum class RtcRemoteVideoStateReason : int { internal = 0, networkCongestion = 1, networkRecovery = 2,
                                             localMuted = 3, localUnmuted = 4, remoteMuted = 5,
                                             remoteUnmuted = 6, remoteOffline = 7 };

// Bits of a remote user's state report.
namespace rtc_remote_user_state {
inline constexpr std::uint32_t videoMuted = 0x2;
inline constexpr std::uint32_t videoEnabled = 0x10;
inline constexpr std::uint32_t localVideoEnabled = 0x100;
}  // namespace rtc_remote_user_state

enum class RtcUserOfflineReason : int { quit = 0, dropped = 1, becameAudience = 2 };

// The engine's own camera (source type 0 is the primary camera).
enum class RtcVideoSourceType : int { cameraPrimary = 0, cameraSecondary = 1, screen = 2, custom = 3 };
enum class RtcLocalVideoStreamState : int { stopped = 0, capturing = 1, encoding = 2, failed = 3 };
// Whether the engine adapted the local video quality since the last report.
enum class RtcQualityAdaptIndication : int { none = 0, upBandwidth = 1, downBandwidth = 2 };

enum class RtcMediaDeviceType : int { audioPlayout = 0, audioRecording = 1, videoRender = 2, videoCapture = 3 };

// Encoder settings.
enum class RtcOrientationMode : int { adaptive = 0, fixedLandscape = 1, fixedPortrait = 2 };
enum class RtcMirrorMode : int { automatic = 0, enabled = 1, disabled = 2 };
enum class RtcDegradationPreference : int { automatic = -1, maintainQuality = 0, maintainFramerate = 1,
                                            balanced = 2 };
enum class RtcRenderMode : int { hidden = 1, fit = 2 };

// External (pushed) video and audio.
enum class RtcExternalVideoSourceKind : int { videoFrame = 0, encodedVideoFrame = 1 };
enum class RtcAudioTrackType : int { mixable = 0, direct = 1 };
// Pixel layout codes of a pushed frame.
enum class RtcVideoPixelFormat : int { i420 = 1, bgra = 2, nv21 = 3, rgba = 4, argb = 7, nv12 = 8 };

// What a frame observer asks for.
enum class RtcVideoFormatPreference : int { defaultFormat = 0, cvPixelNv12 = 12 };
enum class RtcVideoFramePosition : unsigned { postCapture = 1, preRenderer = 2, preEncoder = 4 };
enum class RtcVideoFrameProcessMode : int { readOnly = 0, readWrite = 1 };
enum class RtcAudioFramePosition : unsigned { playback = 1, record = 2, mixed = 4, beforeMixing = 8 };

struct RtcEngineConfig {
  std::string appId;
  RtcChannelProfile channelProfile = RtcChannelProfile::liveBroadcasting;
};

// Names one channel connection: the channel id and, once joined, the local user id.
struct RtcConnection {
  std::string channelId;
  RtcUid localUid = 0;
  friend bool operator==(const RtcConnection&, const RtcConnection&) = default;
};

// Media options of a connection; an absent option is left as it is.
struct RtcChannelMediaOptions {
  std::optional<RtcChannelProfile> channelProfile{};
  std::optional<RtcClientRole> clientRoleType{};
  std::optional<bool> publishCameraTrack{};
  std::optional<bool> publishCustomVideoTrack{};
  std::optional<bool> publishMicrophoneTrack{};
  std::optional<bool> publishCustomAudioTrack{};
  std::optional<bool> autoSubscribeAudio{};
  std::optional<bool> autoSubscribeVideo{};
  std::optional<int> customVideoTrackId{};
  std::optional<int> publishCustomAudioTrackId{};
  friend bool operator==(const RtcChannelMediaOptions&, const RtcChannelMediaOptions&) = default;
};

struct RtcUserInfo {
  RtcUid uid = 0;
  std::string userAccount;
  friend bool operator==(const RtcUserInfo&, const RtcUserInfo&) = default;
};

struct RtcDataStreamConfig {
  bool ordered = true;
  bool syncWithAudio = false;
  friend bool operator==(const RtcDataStreamConfig&, const RtcDataStreamConfig&) = default;
};

struct RtcVideoEncoderConfiguration {
  double width = 0;
  double height = 0;
  int frameRate = 0;
  int bitrate = 0;     // kbps
  int minBitrate = 0;  // kbps
  RtcOrientationMode orientationMode = RtcOrientationMode::adaptive;
  RtcMirrorMode mirrorMode = RtcMirrorMode::disabled;
  RtcDegradationPreference degradationPreference = RtcDegradationPreference::automatic;
  friend bool operator==(const RtcVideoEncoderConfiguration&, const RtcVideoEncoderConfiguration&) = default;
};

struct RtcCameraCapturerConfiguration {
  std::string deviceId;
  int width = 0;
  int height = 0;
  std::int32_t frameRate = 0;
  bool followEncodeDimensionRatio = true;
  friend bool operator==(const RtcCameraCapturerConfiguration&, const RtcCameraCapturerConfiguration&) = default;
};

// Where an engine draws the local preview of its own camera. Called on the engine's threads, one
// call at a time; after the canvas is unbound (or the preview stopped) the engine calls clear() and
// then nothing more.
class RtcVideoFrameSink {
 public:
  virtual ~RtcVideoFrameSink() = default;
  // The newest camera picture, shown in the canvas's render mode and mirrored when asked.
  virtual void drawFrame(const PixelBuffer& picture, RtcRenderMode renderMode, bool mirrored) = 0;
  // Shows nothing any more.
  virtual void clear() = 0;
};

// A surface the engine may draw its local preview into, compared by identity. A canvas that can
// show pictures offers a frame sink; an engine without a display of its own draws into that, and
// binds any other canvas without drawing. The SDK's views implement it.
class RtcVideoView {
 public:
  virtual ~RtcVideoView() = default;
  // The same sink for the canvas's whole life; none by default. Any thread may ask.
  virtual std::shared_ptr<RtcVideoFrameSink> frameSink() const { return nullptr; }
};

// Binds (view present) or unbinds (no view) the local preview.
struct RtcVideoCanvas {
  std::shared_ptr<RtcVideoView> view;
  RtcUid uid = 0;
  RtcVideoSourceType sourceType = RtcVideoSourceType::cameraPrimary;
  RtcRenderMode renderMode = RtcRenderMode::hidden;
  RtcMirrorMode mirrorMode = RtcMirrorMode::automatic;
  friend bool operator==(const RtcVideoCanvas&, const RtcVideoCanvas&) = default;
};

struct RtcAudioTrackConfig {
  bool enableLocalPlayback = false;
  bool enableAudioProcessing = false;
  friend bool operator==(const RtcAudioTrackConfig&, const RtcAudioTrackConfig&) = default;
};

// A frame pushed to the engine's external video source: one contiguous buffer of tightly packed
// planes, `stride` in pixels.
struct RtcExternalVideoFrame {
  RtcVideoPixelFormat format = RtcVideoPixelFormat::nv12;
  int stride = 0;
  int height = 0;
  orvina::platform::ByteBuffer buffer;
  orvina::platform::MediaTime time;
  int rotation = 0;  // degrees: 0, 90, 180 or 270
};

// A decoded remote frame as the engine hands it to its video frame observer. The pixel buffer
// belongs to the engine and is valid only during the callback.
struct RtcOutputVideoFrame {
  std::optional<orvina::platform::PixelBuffer> pixelBuffer{};
  std::int64_t renderTimeMs = 0;
};

// Per-user playback audio as the engine hands it to its audio frame observer. `buffer` is the
// engine's memory, valid only during the callback.
struct RtcEngineAudioFrame {
  std::span<const std::uint8_t> buffer{};
  int samplesPerChannel = 0;
  int bytesPerSample = 2;
  int channels = 0;
  int samplesPerSec = 0;
  std::int64_t renderTimeMs = 0;
};

// The engine's statistics of the local video.
struct RtcLocalVideoStats {
  int captureFrameRate = 0;
  int encoderOutputFrameRate = 0;
  int sentFrameRate = 0;
  int sentBitrate = 0;  // kbps
  int encodedFrameWidth = 0;
  int encodedFrameHeight = 0;
  int txPacketLossRate = 0;  // percent
  RtcQualityAdaptIndication qualityAdaptIndication = RtcQualityAdaptIndication::none;
};

// The engine's statistics of one remote user's video.
struct RtcRemoteVideoStats {
  RtcUid uid = 0;
  int width = 0;
  int height = 0;
  int decoderOutputFrameRate = 0;
  int rendererOutputFrameRate = 0;
  int receivedBitrate = 0;  // kbps
  int packetLossRate = 0;   // percent
  int e2eDelay = 0;         // milliseconds
};

}  // namespace orvina::platform
