#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Storage/KeyValueStore.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Stream/QualityDirection.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quva {

// The answer to a network sample: the level proposed for each direction, or none.
struct QualityChange {
  std::optional<RealtimeQualityLevel> uplink;
  std::optional<RealtimeQualityLevel> downlink;
  friend bool operator==(const QualityChange&, const QualityChange&) = default;
};

// What the stream controller and the orchestration hold of the quality controller. Thread-safe.
// Both directions of the current generation, read together.
struct QualityDirections {
  std::optional<QualityDirection> uplink;
  std::optional<QualityDirection> downlink;
  // Quality counts as prepared once both directions exist.
  bool prepared() const { return uplink && downlink; }
};

class QualityControlling {
 public:
  using NetworkQualityListener = std::function<void(const RealtimeNetworkQuality&)>;
  using PerformanceAlarmListener = std::function<void(const RealtimePerformanceAlarm&)>;
  using UplinkStatisticsListener = std::function<void(const std::optional<UplinkVideoStatistics>&)>;
  using DownlinkStatisticsListener = std::function<void(const std::optional<DownlinkVideoStatistics>&)>;
  // A network sample with its time in seconds of uptime.
  using AdaptiveListener = std::function<void(const RealtimeNetworkQuality&, double)>;

  virtual ~QualityControlling() = default;
  virtual QualityConfiguration prepareQuality(const RealtimeVideoFormat& baseline, const std::string& model,
                                              std::int64_t minimumInputPixels, bool isAdaptiveQualityEnabled) = 0;
  virtual QualityChange proposeQuality(const RealtimeNetworkQuality& quality, double sampledAt) = 0;
  virtual void completeQuality(bool downlink, RealtimeQualityLevel level, bool success) = 0;
  virtual void resetQuality() = 0;
  // A copy of both directions, taken under one lock.
  virtual QualityDirections qualityDirections() = 0;
  virtual void setUplinkVideoStatisticsEnabled(bool enabled) = 0;
  virtual void setDownlinkVideoStatisticsUser(std::optional<std::string> userID) = 0;
  virtual void setNetworkQualityListener(NetworkQualityListener listener) = 0;
  virtual void setPerformanceAlarmListener(PerformanceAlarmListener listener) = 0;
  virtual void setUplinkStatisticsListener(UplinkStatisticsListener listener) = 0;
  virtual void setDownlinkStatisticsListener(DownlinkStatisticsListener listener) = 0;
  virtual void setAdaptiveListener(AdaptiveListener listener) = 0;
  // Both present directions forget their current runs of samples; levels stay.
  virtual void resetSampleCounters() = 0;
};

// Owns quality adaptation for one realtime manager: the two directions and the history of the
// current generation, and the RTC layer's quality reports turned into the embedding program's
// listener calls.
//
// Thread-safe: one mutex guards every field and is never held while a listener runs. The
// RtcQualityListener calls arrive on the main executor; the clearing call that follows every
// statistics switch is posted there and dropped when a newer switch came first. Registers itself
// weakly as the RTC manager's quality listener, so build it with make().
class QualityController final : public QualityControlling,
                                public RtcQualityListener,
                                public std::enable_shared_from_this<QualityController> {
 public:
  static std::shared_ptr<QualityController> make(std::shared_ptr<RtcManaging> rtcManager,
                                                 std::shared_ptr<orvina::platform::KeyValueStore> historyDefaults,
                                                 orvina::platform::Executor mainExecutor,
                                                 const orvina::platform::Clock& clock);

  QualityConfiguration prepareQuality(const RealtimeVideoFormat& baseline, const std::string& model,
                                      std::int64_t minimumInputPixels, bool isAdaptiveQualityEnabled) override;
  QualityChange proposeQuality(const RealtimeNetworkQuality& quality, double sampledAt) override;
  void completeQuality(bool downlink, RealtimeQualityLevel level, bool success) override;
  void resetQuality() override;
  QualityDirections qualityDirections() override;
  void setUplinkVideoStatisticsEnabled(bool enabled) override;
  void setDownlinkVideoStatisticsUser(std::optional<std::string> userID) override;
  void setNetworkQualityListener(NetworkQualityListener listener) override;
  void setPerformanceAlarmListener(PerformanceAlarmListener listener) override;
  void setUplinkStatisticsListener(UplinkStatisticsListener listener) override;
  void setDownlinkStatisticsListener(DownlinkStatisticsListener listener) override;
  void setAdaptiveListener(AdaptiveListener listener) override;
  void resetSampleCounters() override;

  // RtcQualityListener.
  void onNetworkQuality(RtcQualityLevel uplink, RtcQualityLevel downlink) override;
  void onUplinkVideoStatistics(const UplinkVideoStatistics& statistics) override;
  void onDownlinkVideoStatistics(const DownlinkVideoStatistics& statistics) override;
  void onPerformanceAlarm(bool limited, int width, int height, int frameRate) override;

 private:
  QualityController(std::shared_ptr<orvina::platform::KeyValueStore> historyDefaults,
                    orvina::platform::Executor mainExecutor, const orvina::platform::Clock& clock);
  template <class Listener>
  void scheduleClearing(std::int64_t QualityController::*versionField, Listener QualityController::*listenerField,
                        std::int64_t version);
  double uptimeSeconds() const;
  double wallSeconds() const;

  const std::shared_ptr<orvina::platform::KeyValueStore> historyDefaults_;
  const orvina::platform::Executor mainExecutor_;
  const orvina::platform::Clock& clock_;

  std::mutex listenerLock_;
  NetworkQualityListener networkQualityListener_;
  PerformanceAlarmListener performanceAlarmListener_;
  UplinkStatisticsListener uplinkStatisticsListener_;
  DownlinkStatisticsListener downlinkStatisticsListener_;
  bool uplinkStatisticsEnabled_ = false;
  std::optional<std::string> downlinkStatisticsUser_;
  std::int64_t uplinkStatisticsVersion_ = 0;
  std::int64_t downlinkStatisticsVersion_ = 0;
  std::optional<QualityDirection> uplinkQuality_;
  std::optional<QualityDirection> downlinkQuality_;
  std::optional<QualityHistory> history_;
  AdaptiveListener adaptiveListener_;
};

}  // namespace quva
