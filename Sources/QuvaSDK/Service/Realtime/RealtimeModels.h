#pragma once

#include "Platform/Text/SharedText.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The value types in which the realtime side of the SDK talks. All are plain values, free to copy
// between threads, except RealtimeVideoTrack, which is shared and guards its metadata with a lock.
namespace quva {

enum class RealtimeConnectionState { idle, preparing, ready, connecting, connected, generating, disconnecting };
inline constexpr std::array<RealtimeConnectionState, 7> kAllRealtimeConnectionStates = {
    RealtimeConnectionState::idle,       RealtimeConnectionState::preparing,  RealtimeConnectionState::ready,
    RealtimeConnectionState::connecting, RealtimeConnectionState::connected,  RealtimeConnectionState::generating,
    RealtimeConnectionState::disconnecting};
std::string_view rawValue(RealtimeConnectionState state);
std::optional<RealtimeConnectionState> realtimeConnectionStateFromRawValue(std::string_view text);

// Why a state was entered. Failures compare by code, message, business code and HTTP status.
struct RealtimeReason {
  struct Normal {
    friend bool operator==(Normal, Normal) = default;
  };
  struct OrientationChanged {
    friend bool operator==(OrientationChanged, OrientationChanged) = default;
  };
  std::variant<QuvaError, Normal, OrientationChanged> value;

  static RealtimeReason failure(QuvaError error) { return {std::move(error)}; }
  static RealtimeReason normal() { return {Normal{}}; }
  static RealtimeReason orientationChanged() { return {OrientationChanged{}}; }
  // The error of a failure; none for the other reasons.
  const QuvaError* error() const { return std::get_if<QuvaError>(&value); }
  friend bool operator==(const RealtimeReason&, const RealtimeReason&) = default;
};

struct RealtimeState {
  RealtimeConnectionState connectionState = RealtimeConnectionState::idle;
  std::optional<std::string> sessionID;
  std::optional<std::string> taskID;
  std::optional<RealtimeReason> reason;
  friend bool operator==(const RealtimeState&, const RealtimeState&) = default;
};

enum class RealtimeVideoEncoderPreference { automatic, maintainFramerate, maintainQuality };

// A requested or negotiated video format; bitrates in kilobits per second. Stored unchecked:
// validate() before use.
struct RealtimeVideoFormat {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::optional<std::int64_t> minimumBitrate;
  std::optional<std::int64_t> maximumBitrate;
  RealtimeVideoEncoderPreference encoderPreference = RealtimeVideoEncoderPreference::automatic;

  // Throws QuvaError "INVALID_CONFIGURATION" naming the first rule broken.
  void validate() const;
  friend bool operator==(const RealtimeVideoFormat&, const RealtimeVideoFormat&) = default;
};

// The generation model and what it accepts.
enum class RealtimeModel { q2_1 };
inline constexpr std::array<RealtimeModel, 1> kAllRealtimeModels = {RealtimeModel::q2_1};
std::string_view rawValue(RealtimeModel model);
std::optional<RealtimeModel> realtimeModelFromRawValue(std::string_view text);

struct RealtimeModelTraits {
  std::string_view displayName;
  std::int64_t minimumInputPixels;
  std::int64_t maximumInputPixels;
  std::int64_t inputSizeAlignment;
  std::int64_t defaultFrameRate;
  RealtimeVideoFormat defaultCameraVideoFormat;
  std::vector<RealtimeVideoFormat> supportedVideoFormats;
};
const RealtimeModelTraits& traits(RealtimeModel model);

enum class RealtimeCameraPreset {
  resolution1920x1080,
  resolution1080x1920,
  resolution1408x1408,
  resolution1152x1536,
  resolution1536x1152,
};
inline constexpr std::array<RealtimeCameraPreset, 5> kAllRealtimeCameraPresets = {
    RealtimeCameraPreset::resolution1920x1080, RealtimeCameraPreset::resolution1080x1920,
    RealtimeCameraPreset::resolution1408x1408, RealtimeCameraPreset::resolution1152x1536,
    RealtimeCameraPreset::resolution1536x1152};
struct RealtimeSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const RealtimeSize&, const RealtimeSize&) = default;
};
RealtimeSize size(RealtimeCameraPreset preset);

// In the order of the RTC engine's quality scale 0 to 6.
enum class RealtimeNetworkQualityLevel { unknown, excellent, good, poor, bad, veryBad, down };
std::string_view rawValue(RealtimeNetworkQualityLevel level);
std::optional<RealtimeNetworkQualityLevel> realtimeNetworkQualityLevelFromRawValue(std::string_view text);

struct RealtimeNetworkQuality {
  RealtimeNetworkQualityLevel uplink = RealtimeNetworkQualityLevel::unknown;
  RealtimeNetworkQualityLevel downlink = RealtimeNetworkQualityLevel::unknown;
  friend bool operator==(const RealtimeNetworkQuality&, const RealtimeNetworkQuality&) = default;
};

enum class RealtimePerformanceStatus { limited, recovered };
std::string_view rawValue(RealtimePerformanceStatus status);
std::optional<RealtimePerformanceStatus> realtimePerformanceStatusFromRawValue(std::string_view text);

struct RealtimePerformanceAlarm {
  RealtimePerformanceStatus status = RealtimePerformanceStatus::limited;
  std::optional<RealtimeVideoFormat> suggestedVideoFormat;
  friend bool operator==(const RealtimePerformanceAlarm&, const RealtimePerformanceAlarm&) = default;
};

// What the generation is asked to produce. Both texts are trimmed; a blank reference path is absent.
class RealtimeContext {
 public:
  explicit RealtimeContext(std::string_view prompt, std::optional<std::string_view> referencePath = std::nullopt);
  const std::string& prompt() const noexcept { return prompt_; }
  const std::optional<std::string>& referencePath() const noexcept { return referencePath_; }
  friend bool operator==(const RealtimeContext&, const RealtimeContext&) = default;

 private:
  std::string prompt_;
  std::optional<std::string> referencePath_;
};

// Durations of one generation start, in milliseconds.
struct RealtimeLaunchTiming {
  std::optional<double> sessionMs;
  std::optional<double> rtcJoinMs;
  std::optional<double> publishMs;
  std::optional<double> firstFrameMs;
  std::optional<double> totalMs;
  friend bool operator==(const RealtimeLaunchTiming&, const RealtimeLaunchTiming&) = default;
};

// RTC join information, built only by the session service (trimmed, never empty texts).
struct RealtimeSessionConnection {
  std::string roomID;
  std::string userID;
  std::string token;
  std::optional<std::string> botName;
  friend bool operator==(const RealtimeSessionConnection&, const RealtimeSessionConnection&) = default;
};

struct RealtimeSession {
  std::string id;
  std::optional<std::string> userID;
  std::optional<std::string> status;
  std::optional<RealtimeSessionConnection> connection;
  std::optional<std::string> closeReason;
  friend bool operator==(const RealtimeSession&, const RealtimeSession&) = default;
};

struct RealtimePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const RealtimePoint&, const RealtimePoint&) = default;
};

// A track shared by reference: its id never changes; its metadata is read and changed only under
// its own lock, never while that lock is held inside another SDK lock. Thread-safe.
class RealtimeVideoTrack {
 public:
  struct Metadata {
    std::optional<RealtimeVideoFormat> videoFormat;
    std::optional<CameraPosition> position;
    std::optional<CameraDevice> device;
  };

  explicit RealtimeVideoTrack(std::string id, std::optional<RealtimeVideoFormat> videoFormat = std::nullopt,
                              std::optional<CameraPosition> position = std::nullopt,
                              std::optional<CameraDevice> device = std::nullopt);

  const std::string& id() const noexcept { return id_; }
  // Unique among all tracks the process ever made (never reused, unlike an address): the key of
  // tables that belong to one track object.
  std::uint64_t instanceID() const noexcept { return instanceID_; }
  std::optional<RealtimeVideoFormat> videoFormat() const;
  std::optional<CameraPosition> position() const;
  std::optional<CameraDevice> device() const;

  // For the media controllers that own the track: change the metadata under its lock.
  template <class Change>
  void updateMetadata(Change&& change) {
    std::lock_guard lock(metadataLock_);
    change(metadata_);
  }

 private:
  const std::string id_;
  const std::uint64_t instanceID_;
  mutable std::mutex metadataLock_;
  Metadata metadata_;
};

struct RealtimeMediaStream {
  std::string id;
  std::shared_ptr<RealtimeVideoTrack> videoTrack;
};

// Remote audio for the embedding program; the time scale of its duration is the sample rate.
struct RealtimeAudioFrame {
  ByteBuffer data;
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;
  std::int64_t samplesPerChannel = 0;
  MediaTime presentationTimeStamp;

  // samplesPerChannel / sampleRate seconds; invalid when the sample rate is not in 1...2^31 - 1.
  MediaTime duration() const;
};

// One remote frame for the embedding program. The stream id reads as its UUID text; every frame of a
// stream shares the one text.
struct RealtimeMediaFrame {
  orvina::text::SharedText streamID;
  bool isDiscontinuous = false;
  std::variant<RealtimeAudioFrame, RealtimeVideoFrame> content;

  MediaTime presentationTimeStamp() const;
  MediaTime duration() const;
};

}  // namespace quva
