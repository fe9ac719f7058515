#pragma once

#include "Platform/Storage/KeyValueStore.h"
#include "QuvaSDK/Stream/QualityVideoFormat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quva {

// The adaptive quality of one direction: counts runs of good and bad network samples, proposes a
// level change when a run is long enough, and keeps the picture from flapping with a settle window
// after every change (4 s), a probe window after an upgrade (20 s) and an upgrade hold-off (60 s)
// when an upgrade had to be taken back within the probe window. Times are seconds of uptime. A
// plain value; the quality controller owns and locks it.
class QualityDirection {
 public:
  static constexpr double kSettleSeconds = 4;
  static constexpr double kProbeSeconds = 20;
  static constexpr double kUpgradeHoldOffSeconds = 60;
  static constexpr double kRunBreakSeconds = 5;
  static constexpr int kGoodRun = 5;
  static constexpr int kBadRun = 3;

  QualityDirection(RealtimeVideoFormat baseline, bool downlink, std::int64_t minimumInputPixels,
                   RealtimeQualityLevel level)
      : baseline_(baseline), downlink_(downlink), minimumInputPixels_(minimumInputPixels), level_(level) {}

  // The level proposed for sample `quality` taken at `sampledAt`, or none.
  std::optional<RealtimeQualityLevel> observe(RealtimeNetworkQualityLevel quality, double sampledAt, double now);
  // Forgets the current runs of samples: the next proposal needs a whole new run. Keeps the level
  // and the windows.
  void resetSamples() {
    goodSamples_ = 0;
    poorSamples_ = 0;
    lastSample_.reset();
  }
  int goodSamples() const { return goodSamples_; }
  int poorSamples() const { return poorSamples_; }
  std::optional<double> lastSample() const { return lastSample_; }
  // The outcome of a change the caller tried to apply.
  void complete(RealtimeQualityLevel level, bool success, double now);
  RealtimeVideoFormat format(RealtimeQualityLevel level) const;

  RealtimeQualityLevel level() const { return level_; }
  bool downlink() const { return downlink_; }
  const RealtimeVideoFormat& baseline() const { return baseline_; }
  std::int64_t minimumInputPixels() const { return minimumInputPixels_; }

 private:
  std::optional<RealtimeQualityLevel> search(int step) const;

  const RealtimeVideoFormat baseline_;
  const bool downlink_;
  const std::int64_t minimumInputPixels_;
  RealtimeQualityLevel level_;
  int goodSamples_ = 0;
  int poorSamples_ = 0;
  std::optional<double> lastSample_;
  double stableUntil_ = 0;
  double upgradeAfter_ = 0;
  double probeUntil_ = 0;
};

// The last level of each direction applied successfully, per model, kept in the user defaults for
// an hour: two entries per direction, "quva.quality.agora.<model>.<uplink|downlink>" (the level's
// wire value) and the same key with ".time" (wall-clock seconds since 1970). A value that is not a
// number reads as absent.
class QualityHistory {
 public:
  static constexpr double kLifetimeSeconds = 3600;

  QualityHistory(std::string model, std::shared_ptr<orvina::platform::KeyValueStore> defaults)
      : model_(std::move(model)), defaults_(std::move(defaults)) {}

  // The level to start with: the remembered one when it is younger than an hour, else l2.
  RealtimeQualityLevel read(bool downlink, double now) const;
  void write(bool downlink, RealtimeQualityLevel level, double now) const;
  std::string key(bool downlink) const;

 private:
  const std::string model_;
  const std::shared_ptr<orvina::platform::KeyValueStore> defaults_;
};

}  // namespace quva
