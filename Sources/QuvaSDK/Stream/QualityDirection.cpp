/*
 * Turns one direction's network samples into level proposals and remembers the last applied level
 * per model. A sample only yields a proposal; the level moves when the caller reports through
 * complete that the change succeeded. Counters and time windows are shared by both calls, so every
 * time passed to a direction must come from the same clock. The history compares its own stored
 * times and takes a separate clock value.
 */
#include "QuvaSDK/Stream/QualityDirection.h"

#include "QuvaSDK/Stream/EncodingBitratePolicy.h"

#include <cmath>

namespace quva {

namespace {

enum class SampleClass { good, bad, neutral };

SampleClass classify(RealtimeNetworkQualityLevel quality) {
  switch (quality) {
    case RealtimeNetworkQualityLevel::excellent:
    case RealtimeNetworkQualityLevel::good:
      return SampleClass::good;
    case RealtimeNetworkQualityLevel::bad:
    case RealtimeNetworkQualityLevel::veryBad:
      return SampleClass::bad;
    case RealtimeNetworkQualityLevel::unknown:
    case RealtimeNetworkQualityLevel::poor:
    case RealtimeNetworkQualityLevel::down:
      return SampleClass::neutral;
  }
  return SampleClass::neutral;
}

}  // namespace

std::optional<RealtimeQualityLevel> QualityDirection::observe(RealtimeNetworkQualityLevel quality, double sampledAt,
                                                              double now) {
  // A sample from the future, or one no newer than the last, is dropped without touching the
  // counters, so a repeated report cannot lengthen a run.
  if (sampledAt > now) return std::nullopt;
  if (lastSample_) {
    if (sampledAt <= *lastSample_) return std::nullopt;
    if (sampledAt - *lastSample_ > kRunBreakSeconds) goodSamples_ = poorSamples_ = 0;
  }
  lastSample_ = sampledAt;
  // A stale sample or one inside the settle window also breaks the run, although it has already
  // become the last sample. After a change at 100, counting starts again at 104.
  if (now - sampledAt > kRunBreakSeconds || now < stableUntil_) {
    goodSamples_ = poorSamples_ = 0;
    return std::nullopt;
  }
  switch (classify(quality)) {
    case SampleClass::good:
      poorSamples_ = 0;
      ++goodSamples_;
      // The count keeps growing during the upgrade hold-off, so the first good sample after it can
      // propose at once.
      if (goodSamples_ >= kGoodRun && now >= upgradeAfter_) return search(-1);
      return std::nullopt;
    case SampleClass::bad:
      goodSamples_ = 0;
      ++poorSamples_;
      if (poorSamples_ >= kBadRun) return search(+1);
      return std::nullopt;
    case SampleClass::neutral:
      goodSamples_ = poorSamples_ = 0;
      return std::nullopt;
  }
  return std::nullopt;
}

// The nearest level in the step's direction whose format differs from the current one and, for
// the uplink, that the bitrate policy accepts.
std::optional<RealtimeQualityLevel> QualityDirection::search(int step) const {
  const auto current = format(level_);
  // Ends when the number leaves 1 to 5. An uplink baseline of 320x240 at 24 fps has the same
  // format at l1, l2 and l3, so a step down from l1 goes straight to l4 if the bitrate policy
  // accepts it.
  for (int wire = rawValue(level_) + step;; wire += step) {
    const auto candidate = realtimeQualityLevelFromRawValue(wire);
    if (!candidate) return std::nullopt;
    const auto candidateFormat = format(*candidate);
    if (candidateFormat == current) continue;
    if (!downlink_) {
      try {
        EncodingBitratePolicy::resolve(candidateFormat);
      } catch (const QuvaError&) {
        continue;
      }
    }
    return candidate;
  }
}

void QualityDirection::complete(RealtimeQualityLevel level, bool success, double now) {
  goodSamples_ = poorSamples_ = 0;
  lastSample_.reset();
  // A failed attempt settles too, which spaces out retries.
  stableUntil_ = now + kSettleSeconds;
  if (!success) return;
  if (rawValue(level) < rawValue(level_)) {
    probeUntil_ = now + kProbeSeconds;
  } else if (rawValue(level) > rawValue(level_)) {
    // An upgrade at 100 probes until 120; a downgrade at 110 then blocks upgrades until 170.
    if (now < probeUntil_) upgradeAfter_ = now + kUpgradeHoldOffSeconds;
    probeUntil_ = 0;
  }
  level_ = level;
}

RealtimeVideoFormat QualityDirection::format(RealtimeQualityLevel level) const {
  return downlink_ ? QualityVideoFormat::downlink(baseline_, level)
                   : QualityVideoFormat::uplink(baseline_, level, minimumInputPixels_);
}

std::string QualityHistory::key(bool downlink) const {
  return "quva.quality.agora." + model_ + (downlink ? ".downlink" : ".uplink");
}

RealtimeQualityLevel QualityHistory::read(bool downlink, double now) const {
  const auto number = [&](const std::string& key) -> std::optional<double> {
    const auto value = defaults_->get(key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
  };
  const double time = number(key(downlink) + ".time").value_or(0);
  const auto wire = number(key(downlink));
  std::optional<RealtimeQualityLevel> level;
  // Range first: only then is the cast defined.
  if (wire && *wire >= 1 && *wire <= 5 && std::floor(*wire) == *wire) {
    level = realtimeQualityLevelFromRawValue(std::int64_t(*wire));
  }
  // A missing time reads as 0 and counts as expired, as does a time ahead of now after the clock
  // was set back.
  if (level && time > 0 && time <= now && now - time < kLifetimeSeconds) return *level;
  return RealtimeQualityLevel::l2;
}

void QualityHistory::write(bool downlink, RealtimeQualityLevel level, double now) const {
  defaults_->set(key(downlink), rawValue(level));
  defaults_->set(key(downlink) + ".time", now);
}

}  // namespace quva
