#include "QuvaSDK/Foundation/Media/AgoraCameraCaptureManager.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/PostedJob.h"
#include "Platform/Async/Shielded.h"
#include "Platform/Async/Timeout.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Media/MediaLogTitles.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace quva {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotReady = "Native camera capture did not become ready";
asio::awaitable<void> throwIfCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) orvina::platform::throwCancelled();
}

}  // namespace

AgoraCameraCaptureManager::AgoraCameraCaptureManager(std::shared_ptr<RtcManaging> rtcManager, DeviceLister listDevices,
                                                     orvina::platform::Clock::Duration startupTimeout,
                                                     orvina::platform::Executor background,
                                                     orvina::platform::Sleeper& sleeper)
    : rtcManager_(std::move(rtcManager)), listDevices_(listDevices ? std::move(listDevices) : availableCameraDevices),
      startupTimeout_(startupTimeout), queue_(asio::make_strand(background)), sleeper_(sleeper) {}

void AgoraCameraCaptureManager::setNativePreviewReadyListener(std::function<void()> listener) {
  std::lock_guard lock(stateLock_);
  previewReadyListener_ = std::move(listener);
}

std::vector<CameraDevice> AgoraCameraCaptureManager::listCameraDevices() { return listDevices_(); }

asio::awaitable<void> AgoraCameraCaptureManager::start(VideoFormat videoFormat, int frameRate, std::string deviceID,
                                                       FrameListener, ErrorListener errorListener) {
  co_await throwIfCancelled();
  std::function<void()> readyListener;
  {
    std::lock_guard lock(stateLock_);
    readyListener = previewReadyListener_;
  }
  // Held here until start returns, so the wait ends only by an event, the timeout or cancellation.
  const auto readiness = std::make_shared<orvina::platform::OneShot<bool>>();
  const RtcCameraConfiguration configuration{std::move(deviceID), videoFormat.width, videoFormat.height, frameRate};
  auto onFailure = [readiness, errorListener](const QuvaError& error) {
    readiness->fail(std::make_exception_ptr(error));
    if (errorListener) errorListener(error);
  };
  asio::post(queue_, [rtc = rtcManager_, configuration, readiness, readyListener, onFailure] {
    try {
      rtc->startCameraCapture(
          configuration,
          [readiness, readyListener] {
            if (readyListener) readyListener();
            readiness->set(true);
          },
          onFailure);
    } catch (const std::exception& error) {
      // A refused request is the engine's failure too: waiting out the timeout would hide it.
      onFailure(QuvaError::from(error));
    }
  });
  auto waitForReadiness = [](std::shared_ptr<orvina::platform::OneShot<bool>> channel) -> asio::awaitable<void> {
    co_await channel->wait();
  };
  const bool ready = co_await orvina::platform::withTimeout(sleeper_, startupTimeout_, waitForReadiness(readiness));
  if (!ready) throw QuvaError(QuvaErrorCode::timeout, std::string(kNotReady));
  co_await throwIfCancelled();
}

asio::awaitable<void> AgoraCameraCaptureManager::switchCamera(std::string deviceID) {
  co_await throwIfCancelled();
  std::function<void()> command = [rtc = rtcManager_, id = deviceID] { rtc->switchCameraCapture(id); };
  co_await orvina::platform::runPostedJob(queue_, std::move(command));
}

asio::awaitable<void> AgoraCameraCaptureManager::updateFormat(VideoFormat videoFormat, int frameRate) {
  co_await throwIfCancelled();
  std::function<void()> command = [rtc = rtcManager_, videoFormat, frameRate] {
    rtc->updateCameraCapture(videoFormat, frameRate);
  };
  co_await orvina::platform::runPostedJob(queue_, std::move(command));
}

asio::awaitable<void> AgoraCameraCaptureManager::stop() {
  {
    std::lock_guard lock(stateLock_);
    previewReadyListener_ = nullptr;
  }
  try {
    // A cancelled caller still waits for the engine's stop: stopping never ends half done.
    std::function<void()> command = [rtc = rtcManager_] { rtc->stopCameraCapture(); };
    co_await orvina::platform::shielded(orvina::platform::runPostedJob(queue_, std::move(command)), nullptr);
  } catch (const std::exception& error) {
    QuvaLogger("Media").write(
        QuvaLogger::Level::error, [&] { return std::string(media_log::kStopEngineCameraFailedPrefix) + localizedDescription(error); },
        QuvaLoggerOption::business);
  }
}

}  // namespace quva
