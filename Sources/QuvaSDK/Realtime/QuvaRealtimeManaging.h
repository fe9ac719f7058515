#pragma once

#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/RTC/RtcStatistics.h"
#include "QuvaSDK/Media/External/RealtimeExternalVideoSource.h"
#include "QuvaSDK/Realtime/RealtimeConfiguration.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"
#include "QuvaSDK/Stream/QualityVideoFormat.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// The SDK's public realtime interface: local or external media streams, connect, generation start
// and condition change, camera switch, quality levels, listeners, disconnect and close.
//
// Every member but options() is awaited; the state-changing ones run one at a time inside the
// implementation (a second foreground call while one runs fails as busy) and throw QuvaError. A
// listener is a callable; an empty one removes it. Listeners are called on the main executor,
// except the remote media frame listener, which is called on the frame dispatcher's own strand.
// The implementation is shared by reference and must outlive every call in flight.
class QuvaRealtimeManaging {
 public:
  using StateListener = std::function<void(const RealtimeState&)>;
  using LaunchTimingListener = std::function<void(const RealtimeLaunchTiming&)>;
  using RemoteMediaFrameListener = std::function<void(const RealtimeMediaFrame&)>;
  using UplinkVideoStatisticsListener = std::function<void(const std::optional<UplinkVideoStatistics>&)>;
  using DownlinkVideoStatisticsListener = std::function<void(const std::optional<DownlinkVideoStatistics>&)>;
  using NetworkQualityListener = std::function<void(const RealtimeNetworkQuality&)>;
  using PerformanceAlarmListener = std::function<void(const RealtimePerformanceAlarm&)>;

  virtual ~QuvaRealtimeManaging() = default;

  virtual boost::asio::awaitable<std::vector<CameraDevice>> listCameraDevices() = 0;
  // Answers at once, also while an operation runs.
  virtual const RealtimeConfiguration& options() const = 0;
  virtual boost::asio::awaitable<RealtimeState> currentState() = 0;
  virtual boost::asio::awaitable<std::optional<RealtimeVideoFormat>> currentCameraVideoFormat() = 0;
  virtual boost::asio::awaitable<std::optional<RealtimeCameraPreset>> currentCameraPreset() = 0;
  virtual boost::asio::awaitable<void> updateCameraFormat(RealtimeVideoFormat videoFormat) = 0;
  virtual boost::asio::awaitable<void> updateCameraFormat(RealtimeCameraPreset preset) = 0;
  virtual boost::asio::awaitable<std::optional<RealtimeQualityLevel>> uplinkQualityLevel() = 0;
  virtual boost::asio::awaitable<std::optional<RealtimeQualityLevel>> downlinkQualityLevel() = 0;
  virtual boost::asio::awaitable<void> setUplinkQualityLevel(RealtimeQualityLevel level) = 0;
  virtual boost::asio::awaitable<void> setDownlinkQualityLevel(RealtimeQualityLevel level) = 0;
  // What is in force in the remote frame pipeline, not the configuration option.
  virtual boost::asio::awaitable<bool> isFrameInterpolationEnabled() = 0;
  virtual boost::asio::awaitable<float> remoteAudioVolume() = 0;
  // A present listener is called once at once with the current state.
  virtual boost::asio::awaitable<void> setStateListener(StateListener listener) = 0;
  virtual boost::asio::awaitable<void> setLaunchTimingListener(LaunchTimingListener listener) = 0;
  virtual boost::asio::awaitable<void> setRemoteMediaFrameListener(RemoteMediaFrameListener listener) = 0;
  virtual boost::asio::awaitable<void> setUplinkVideoStatisticsListener(UplinkVideoStatisticsListener listener) = 0;
  virtual boost::asio::awaitable<void> setDownlinkVideoStatisticsListener(DownlinkVideoStatisticsListener listener) = 0;
  virtual boost::asio::awaitable<void> setNetworkQualityListener(NetworkQualityListener listener) = 0;
  virtual boost::asio::awaitable<void> setPerformanceAlarmListener(PerformanceAlarmListener listener) = 0;
  // 0 to 1; anything else fails with INVALID_CONFIGURATION.
  virtual boost::asio::awaitable<void> setRemoteAudioVolume(float volume) = 0;
  virtual boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled) = 0;
  virtual boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                              std::optional<std::string> deviceID,
                                                                              bool mirror, bool useMicrophone) = 0;
  virtual boost::asio::awaitable<void> stopLocalCameraStream() = 0;
  virtual boost::asio::awaitable<RealtimeMediaStream> createExternalVideoStream(
      std::shared_ptr<RealtimeExternalVideoSource> source, std::optional<RealtimeVideoFormat> videoFormat) = 0;
  virtual boost::asio::awaitable<void> stopExternalVideoStream() = 0;
  // Returns the new local stream.
  virtual boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) = 0;
  // Returns the remote stream.
  virtual boost::asio::awaitable<RealtimeMediaStream> connect(RealtimeMediaStream localStream) = 0;
  // The disconnects and close never throw.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  virtual boost::asio::awaitable<void> disconnect(RealtimeReason reason) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // Starts a generation on an open connection, or sends the new parameters to a running one.
  virtual boost::asio::awaitable<void> startGeneration(std::optional<RealtimeContext> context,
                                                       bool faceRestoration) = 0;
  // Connects first when no connection is open; returns the remote stream.
  virtual boost::asio::awaitable<RealtimeMediaStream> startGeneration(RealtimeMediaStream localStream,
                                                                      std::optional<RealtimeContext> context,
                                                                      bool faceRestoration) = 0;

  // Convenience forms, each forwarding to one requirement above. An implementation that overrides
  // a requirement of the same name brings these back into scope with a using-declaration.
  boost::asio::awaitable<RealtimeMediaStream> createExternalVideoStream(
      std::shared_ptr<RealtimeExternalVideoSource> source);
  // The preset's size at 30 fps, no bitrate bounds, keeping the frame rate.
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeCameraPreset preset,
                                                                      std::optional<std::string> deviceID,
                                                                      bool mirror, bool useMicrophone);
  // The default device.
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat, bool mirror,
                                                                      bool useMicrophone);
  // Without the microphone. (C++ has no argument labels, so the form without the mirror flag has a
  // name of its own.)
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                      std::optional<std::string> deviceID,
                                                                      bool mirror);
  // Not mirrored.
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStreamUsingMicrophone(
      RealtimeVideoFormat videoFormat, std::optional<std::string> deviceID, bool useMicrophone);
  // The model's default camera format.
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(std::optional<std::string> deviceID, bool mirror,
                                                                      bool useMicrophone);
  // Reuses the stored context.
  boost::asio::awaitable<void> startGeneration(bool faceRestoration);
  // Without face restoration.
  boost::asio::awaitable<void> startGeneration(std::optional<RealtimeContext> context);
  boost::asio::awaitable<RealtimeMediaStream> startGeneration(RealtimeMediaStream localStream,
                                                              std::optional<RealtimeContext> context);
  boost::asio::awaitable<RealtimeMediaStream> startGeneration(RealtimeMediaStream localStream, bool faceRestoration);
};

}  // namespace quva
