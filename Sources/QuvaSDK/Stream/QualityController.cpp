/*
 * Receives quality callbacks from the RTC layer, forwards them to the registered listeners and
 * keeps the adaptive quality state of each direction. prepareQuality sets up that state;
 * proposeQuality then feeds it samples, completeQuality reports how a change went, and
 * resetQuality drops it. All of this shares one lock, and listeners are copied under it but called
 * after its release, so they can call back into the controller. Displays are cleared through tasks
 * on the main executor.
 */
#include "QuvaSDK/Stream/QualityController.h"

#include "QuvaSDK/Stream/EncodingBitratePolicy.h"

#include <boost/asio/post.hpp>

#include <chrono>

namespace quva {

namespace {

// Converts by number, so the two enumerations must keep the same values.
RealtimeNetworkQualityLevel toNetworkLevel(RtcQualityLevel level) {
  // The two scales correspond one to one (0 unknown ... 6 down).
  return RealtimeNetworkQualityLevel(rawValue(level));
}

}  // namespace

// Registration needs a finished shared_ptr, so it happens here and not in the constructor. The
// controller does not keep the RTC manager.
std::shared_ptr<QualityController> QualityController::make(std::shared_ptr<RtcManaging> rtcManager,
                                                           std::shared_ptr<orvina::platform::KeyValueStore> historyDefaults,
                                                           orvina::platform::Executor mainExecutor,
                                                           const orvina::platform::Clock& clock) {
  auto controller =
      std::shared_ptr<QualityController>(new QualityController(std::move(historyDefaults), std::move(mainExecutor), clock));
  rtcManager->setQualityListener(controller);
  return controller;
}

QualityController::QualityController(std::shared_ptr<orvina::platform::KeyValueStore> historyDefaults,
                                     orvina::platform::Executor mainExecutor, const orvina::platform::Clock& clock)
    : historyDefaults_(std::move(historyDefaults)), mainExecutor_(std::move(mainExecutor)), clock_(clock) {}

// Time for samples and completions. It comes from a different clock reading than wallSeconds,
// which dates the history; the two must not be mixed in one comparison.
double QualityController::uptimeSeconds() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

double QualityController::wallSeconds() const {
  return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

// Replaces the state of both directions under one lock, so no sample is judged against a
// half-prepared pair. Without adaptive quality there is no history, and both directions start at
// l1.
QualityConfiguration QualityController::prepareQuality(const RealtimeVideoFormat& baseline, const std::string& model,
                                                       std::int64_t minimumInputPixels, bool isAdaptiveQualityEnabled) {
  std::lock_guard guard(listenerLock_);
  history_.reset();
  if (isAdaptiveQualityEnabled) history_.emplace(model, historyDefaults_);
  const double now = wallSeconds();
  auto uplink = history_ ? history_->read(false, now) : RealtimeQualityLevel::l1;
  // Towards l1 until the policy accepts the level's format; l1 even when it refuses that too.
  while (uplink != RealtimeQualityLevel::l1) {
    try {
      // Only whether this throws matters; the range is discarded. If l3 is refused and l2
      // accepted, the uplink starts at l2.
      EncodingBitratePolicy::resolve(QualityVideoFormat::uplink(baseline, uplink, minimumInputPixels));
      break;
    } catch (const QuvaError&) {
      uplink = RealtimeQualityLevel(rawValue(uplink) - 1);
    }
  }
  // The stored downlink level is taken as read; the bitrate policy is consulted for the uplink
  // alone.
  const auto downlink = history_ ? history_->read(true, now) : RealtimeQualityLevel::l1;
  uplinkQuality_.emplace(baseline, false, minimumInputPixels, uplink);
  downlinkQuality_.emplace(baseline, true, 0, downlink);
  return {baseline, uplink, downlink, minimumInputPixels};
}

// Both directions are judged with the same `now`. A direction that is not prepared leaves its part
// of the change at its default.
QualityChange QualityController::proposeQuality(const RealtimeNetworkQuality& quality, double sampledAt) {
  std::lock_guard guard(listenerLock_);
  const double now = uptimeSeconds();
  QualityChange change;
  if (uplinkQuality_) change.uplink = uplinkQuality_->observe(quality.uplink, sampledAt, now);
  if (downlinkQuality_) change.downlink = downlinkQuality_->observe(quality.downlink, sampledAt, now);
  return change;
}

// The direction learns of success and failure alike, but only a success enters the history, so a
// level that could not be applied is not offered as a later start.
void QualityController::completeQuality(bool downlink, RealtimeQualityLevel level, bool success) {
  std::lock_guard guard(listenerLock_);
  auto& direction = downlink ? downlinkQuality_ : uplinkQuality_;
  if (direction) direction->complete(level, success, uptimeSeconds());
  if (success && history_) history_->write(downlink, level, wallSeconds());
}

void QualityController::resetQuality() {
  std::lock_guard guard(listenerLock_);
  uplinkQuality_.reset();
  downlinkQuality_.reset();
  history_.reset();
  // Only the adaptive listener goes with the quality state; the network, alarm and statistics
  // listeners stay registered.
  adaptiveListener_ = nullptr;
}

QualityDirections QualityController::qualityDirections() {
  std::lock_guard guard(listenerLock_);
  return {uplinkQuality_, downlinkQuality_};
}

// The flag and the version change together under the lock. The new version travels with the queued
// clearing, which can then tell whether it is still the latest.
void QualityController::setUplinkVideoStatisticsEnabled(bool enabled) {
  std::int64_t version;
  {
    std::lock_guard guard(listenerLock_);
    version = ++uplinkStatisticsVersion_;
    uplinkStatisticsEnabled_ = enabled;
  }
  scheduleClearing(&QualityController::uplinkStatisticsVersion_, &QualityController::uplinkStatisticsListener_, version);
}

// With nullopt no user matches, so downlink statistics stop.
void QualityController::setDownlinkVideoStatisticsUser(std::optional<std::string> userID) {
  std::int64_t version;
  {
    std::lock_guard guard(listenerLock_);
    version = ++downlinkStatisticsVersion_;
    downlinkStatisticsUser_ = std::move(userID);
  }
  scheduleClearing(&QualityController::downlinkStatisticsVersion_, &QualityController::downlinkStatisticsListener_,
                   version);
}

// A display never keeps the values of a previous stream: every switch clears it on the main
// executor, unless a newer switch of the same direction came first.
template <class Listener>
void QualityController::scheduleClearing(std::int64_t QualityController::*versionField,
                                         Listener QualityController::*listenerField, std::int64_t version) {
  // The weak pointer keeps a queued task from prolonging the controller's life. Two quick switches
  // with versions 1 and 2 queue two tasks; if both run after the second switch, the first finds 2
  // and returns, and only the second clears.
  boost::asio::post(mainExecutor_, [weak = weak_from_this(), versionField, listenerField, version] {
    const auto self = weak.lock();
    if (!self) return;
    Listener listener;
    {
      std::lock_guard guard(self->listenerLock_);
      if ((*self).*versionField != version) return;
      listener = (*self).*listenerField;
    }
    // An empty optional tells the display that there are no values to show.
    if (listener) listener(std::nullopt);
  });
}

void QualityController::setNetworkQualityListener(NetworkQualityListener listener) {
  std::lock_guard guard(listenerLock_);
  networkQualityListener_ = std::move(listener);
}

void QualityController::setPerformanceAlarmListener(PerformanceAlarmListener listener) {
  std::lock_guard guard(listenerLock_);
  performanceAlarmListener_ = std::move(listener);
}

// A new listener starts a new version of its direction: a clearing still queued for the previous
// listener's stream is dropped rather than reaching it.
void QualityController::setUplinkStatisticsListener(UplinkStatisticsListener listener) {
  std::lock_guard guard(listenerLock_);
  ++uplinkStatisticsVersion_;
  uplinkStatisticsListener_ = std::move(listener);
}

void QualityController::setDownlinkStatisticsListener(DownlinkStatisticsListener listener) {
  std::lock_guard guard(listenerLock_);
  ++downlinkStatisticsVersion_;
  downlinkStatisticsListener_ = std::move(listener);
}

void QualityController::setAdaptiveListener(AdaptiveListener listener) {
  std::lock_guard guard(listenerLock_);
  adaptiveListener_ = std::move(listener);
}

// Resets the samples of the prepared directions without replacing the direction objects.
void QualityController::resetSampleCounters() {
  std::lock_guard guard(listenerLock_);
  if (uplinkQuality_) uplinkQuality_->resetSamples();
  if (downlinkQuality_) downlinkQuality_->resetSamples();
}

// The adaptive listener runs before the display listener, on the calling thread. Since copies are
// called, a listener replaced meanwhile may still get this one sample.
void QualityController::onNetworkQuality(RtcQualityLevel uplink, RtcQualityLevel downlink) {
  AdaptiveListener adaptive;
  NetworkQualityListener listener;
  {
    std::lock_guard guard(listenerLock_);
    adaptive = adaptiveListener_;
    listener = networkQualityListener_;
  }
  const RealtimeNetworkQuality quality{toNetworkLevel(uplink), toNetworkLevel(downlink)};
  // The sample time uses the same clock as `now` in proposeQuality, so the two can be compared.
  if (adaptive) adaptive(quality, uptimeSeconds());
  if (listener) listener(quality);
}

void QualityController::onUplinkVideoStatistics(const UplinkVideoStatistics& statistics) {
  UplinkStatisticsListener listener;
  {
    std::lock_guard guard(listenerLock_);
    // With statistics off the local listener stays empty, and late callbacks are dropped.
    if (uplinkStatisticsEnabled_) listener = uplinkStatisticsListener_;
  }
  if (listener) listener(statistics);
}

void QualityController::onDownlinkVideoStatistics(const DownlinkVideoStatistics& statistics) {
  DownlinkStatisticsListener listener;
  {
    std::lock_guard guard(listenerLock_);
    // Statistics of other users, or of the user shown before a switch, are ignored.
    if (downlinkStatisticsUser_ && statistics.userID == *downlinkStatisticsUser_) listener = downlinkStatisticsListener_;
  }
  if (listener) listener(statistics);
}

void QualityController::onPerformanceAlarm(bool limited, int width, int height, int frameRate) {
  PerformanceAlarmListener listener;
  {
    std::lock_guard guard(listenerLock_);
    listener = performanceAlarmListener_;
  }
  if (!listener) return;
  RealtimePerformanceAlarm alarm;
  alarm.status = limited ? RealtimePerformanceStatus::limited : RealtimePerformanceStatus::recovered;
  // A suggestion needs all three values: 640 x 360 at 0 fps still raises the alarm, but without a
  // suggested format.
  if (width >= 1 && height >= 1 && frameRate >= 1) {
    RealtimeVideoFormat suggested;
    suggested.width = width;
    suggested.height = height;
    suggested.fps = frameRate;
    suggested.encoderPreference = RealtimeVideoEncoderPreference::maintainFramerate;
    alarm.suggestedVideoFormat = suggested;
  }
  listener(alarm);
}

}  // namespace quva
