/*
 * Converts the realtime enums to and from their texts, supplies the fixed sizes and limits of the
 * model, and implements the checks and accessors of the realtime values. The text and size tables
 * are indexed by enumerator value, so they must stay in step with the enum declarations. Most of
 * the code is stateless; the exceptions are a process-wide counter that numbers tracks and the
 * lock each track holds over its metadata.
 */
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include "Platform/Text/Text.h"

#include <atomic>
#include <climits>

namespace quva {

namespace {

// Reverse lookup by position: the index of the matching text becomes the enumerator, so "Ready" at
// index 2 yields RealtimeConnectionState::ready. The match is exact and case-sensitive; an unknown
// text gives none.
template <class Enum, std::size_t N>
std::optional<Enum> fromText(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return Enum(i);
  }
  return std::nullopt;
}

// One text per enumerator, in declaration order. Inserting or moving an enumerator without the
// same change here shifts both directions of the conversion.
constexpr std::array<std::string_view, 7> kConnectionStateTexts = {
    "Idle", "Preparing", "Ready", "Connecting", "Connected", "Generating", "Disconnecting"};
constexpr std::array<std::string_view, 7> kQualityLevelTexts = {"Unknown", "Excellent", "Good", "Poor",
                                                                "Bad",     "VeryBad",   "Down"};
constexpr std::array<std::string_view, 2> kPerformanceStatusTexts = {"Limited", "Recovered"};
constexpr std::array<std::string_view, 1> kModelTexts = {"q2.1"};

[[noreturn]] void invalid(const char* message) {
  throw QuvaError(QuvaErrorCode::invalidConfiguration, message);
}

// Formats of the model share 30 frames per second, no bitrate bounds and a preference for keeping
// the frame rate.
RealtimeVideoFormat modelFormat(std::int64_t width, std::int64_t height) {
  return {width, height, 30, std::nullopt, std::nullopt, RealtimeVideoEncoderPreference::maintainFramerate};
}

}  // namespace

std::string_view rawValue(RealtimeConnectionState state) { return kConnectionStateTexts[std::size_t(state)]; }
std::optional<RealtimeConnectionState> realtimeConnectionStateFromRawValue(std::string_view text) {
  return fromText<RealtimeConnectionState>(kConnectionStateTexts, text);
}

std::string_view rawValue(RealtimeNetworkQualityLevel level) { return kQualityLevelTexts[std::size_t(level)]; }
std::optional<RealtimeNetworkQualityLevel> realtimeNetworkQualityLevelFromRawValue(std::string_view text) {
  return fromText<RealtimeNetworkQualityLevel>(kQualityLevelTexts, text);
}

std::string_view rawValue(RealtimePerformanceStatus status) { return kPerformanceStatusTexts[std::size_t(status)]; }
std::optional<RealtimePerformanceStatus> realtimePerformanceStatusFromRawValue(std::string_view text) {
  return fromText<RealtimePerformanceStatus>(kPerformanceStatusTexts, text);
}

std::string_view rawValue(RealtimeModel model) { return kModelTexts[std::size_t(model)]; }
std::optional<RealtimeModel> realtimeModelFromRawValue(std::string_view text) {
  return fromText<RealtimeModel>(kModelTexts, text);
}

// The argument is ignored because the enum has a single model; a second one needs a choice here.
// The returned reference stays valid because the traits are a local static, built once on first
// use.
const RealtimeModelTraits& traits(RealtimeModel) {
  static const RealtimeModelTraits q21{
      "Q2.1",
      200000,
      2100000,
      32,
      30,
      modelFormat(1920, 1080),
      {modelFormat(1920, 1080), modelFormat(1080, 1920), modelFormat(1408, 1408), modelFormat(1152, 1536),
       modelFormat(1536, 1152)},
  };
  return q21;
}

RealtimeSize size(RealtimeCameraPreset preset) {
  // Same order as RealtimeCameraPreset, since the preset's value is the index.
  static constexpr std::array<RealtimeSize, 5> kSizes = {
      {{1920, 1080}, {1080, 1920}, {1408, 1408}, {1152, 1536}, {1536, 1152}}};
  return kSizes[std::size_t(preset)];
}

void RealtimeVideoFormat::validate() const {
  // Evenness is tested on each side separately, so 1920x1081 fails although its width is fine.
  if (width < 1 || height < 1 || width % 2 != 0 || height % 2 != 0 || fps < 1) {
    invalid("Realtime video width and height must be positive even numbers, and fps must be greater than zero");
  }
  // A minimum of 0 is accepted while a maximum must be at least 1. The two are compared only when
  // both are set, and equal values pass.
  if (minimumBitrate && *minimumBitrate < 0) invalid("Minimum bitrate must not be negative");
  if (maximumBitrate && *maximumBitrate < 1) invalid("Maximum bitrate must be greater than zero");
  if (minimumBitrate && maximumBitrate && *maximumBitrate < *minimumBitrate) {
    invalid("Minimum bitrate must not exceed maximum bitrate");
  }
}

// A blank prompt is kept as an empty text and not rejected. Equality works on the trimmed texts,
// so " cat " and "cat" make equal contexts.
RealtimeContext::RealtimeContext(std::string_view prompt, std::optional<std::string_view> referencePath)
    : prompt_(orvina::text::trimmed(prompt)) {
  if (referencePath) {
    auto path = orvina::text::trimmed(*referencePath);
    if (!path.empty()) referencePath_ = std::move(path);
  }
}

namespace {

std::uint64_t nextTrackInstanceID() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough: the atomic increment alone makes the numbers distinct, and no other
  // data is published through the counter.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

RealtimeVideoTrack::RealtimeVideoTrack(std::string id, std::optional<RealtimeVideoFormat> videoFormat,
                                       std::optional<CameraPosition> position, std::optional<CameraDevice> device)
    : id_(std::move(id)), instanceID_(nextTrackInstanceID()), metadata_{std::move(videoFormat), position, std::move(device)} {}

// Returns a copy made under the lock, as do the two getters below. Separate calls may straddle an
// update, so their results need not belong together. Calling one from inside an updateMetadata
// change would lock the same non-recursive mutex twice.
std::optional<RealtimeVideoFormat> RealtimeVideoTrack::videoFormat() const {
  std::lock_guard lock(metadataLock_);
  return metadata_.videoFormat;
}

std::optional<CameraPosition> RealtimeVideoTrack::position() const {
  std::lock_guard lock(metadataLock_);
  return metadata_.position;
}

std::optional<CameraDevice> RealtimeVideoTrack::device() const {
  std::lock_guard lock(metadataLock_);
  return metadata_.device;
}

MediaTime RealtimeAudioFrame::duration() const {
  // The rate becomes a 32-bit time scale, so the range is checked before the narrowing cast. 480
  // samples at 48000 Hz give 480/48000, or 10 ms.
  if (sampleRate < 1 || sampleRate > INT32_MAX) return MediaTime::invalid();
  return MediaTime(samplesPerChannel, std::int32_t(sampleRate));
}

MediaTime RealtimeMediaFrame::presentationTimeStamp() const {
  // Audio stores its timestamp as a field and video returns it from a method, so one generic
  // visitor cannot serve both as it does for duration.
  if (const auto* audio = std::get_if<RealtimeAudioFrame>(&content)) return audio->presentationTimeStamp;
  return std::get<RealtimeVideoFrame>(content).presentationTimeStamp();
}

MediaTime RealtimeMediaFrame::duration() const {
  return std::visit([](const auto& frame) { return frame.duration(); }, content);
}

}  // namespace quva
