#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quva {

// The camera back-end that lets the RTC engine capture the camera itself: the engine encodes and
// publishes the video, no frame passes through the SDK, and the engine draws its own preview.
//
// How it works: every camera command goes to the RTC manager as one job on a strand of its own, in
// call order. start() issues the capture request there and then races the engine's readiness
// against `startupTimeout`; the loser is cancelled and awaited, so no sleep outlives the start. A
// failure the engine reports before readiness, or the request's own refusal, ends start() at once
// with that error (and reaches the error listener). Nothing undoes a requested capture when start()
// fails: the caller stops.
//
// The operations may be awaited from any executor; the stored preview listener is guarded by a
// mutex that is never held while calling out. The ready and failure callbacks run on whatever
// thread the RTC layer calls them on.
class AgoraCameraCaptureManager final : public CameraCaptureManaging {
 public:
  using DeviceLister = std::function<std::vector<CameraDevice>()>;

  // `background` carries the command strand; `sleeper` times the start.
  AgoraCameraCaptureManager(std::shared_ptr<RtcManaging> rtcManager, DeviceLister listDevices,
                            orvina::platform::Clock::Duration startupTimeout, orvina::platform::Executor background,
                            orvina::platform::Sleeper& sleeper);

  bool suppliesRTCVideo() const override { return true; }
  void setNativePreviewReadyListener(std::function<void()> listener) override;
  std::vector<CameraDevice> listCameraDevices() override;
  boost::asio::awaitable<void> start(VideoFormat videoFormat, int frameRate, std::string deviceID,
                                     FrameListener frameListener, ErrorListener errorListener) override;
  boost::asio::awaitable<void> switchCamera(std::string deviceID) override;
  boost::asio::awaitable<void> updateFormat(VideoFormat videoFormat, int frameRate) override;
  boost::asio::awaitable<void> stop() override;

 private:
  const std::shared_ptr<RtcManaging> rtcManager_;
  const DeviceLister listDevices_;
  const orvina::platform::Clock::Duration startupTimeout_;
  const orvina::platform::Executor queue_;  // a strand: one command at a time, in call order
  orvina::platform::Sleeper& sleeper_;
  std::mutex stateLock_;
  std::function<void()> previewReadyListener_;
};

}  // namespace quva
