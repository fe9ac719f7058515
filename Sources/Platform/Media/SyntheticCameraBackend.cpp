/*
 * Offers the generated test picture through the same camera interface as real hardware, and picks
 * between the two at start-up. An opened input holds a format and a frame handler; starting it
 * builds a frame source for that format and spawns its endless coroutine on the capture executor.
 * Restarting or stopping raises a generation number and cancels the task, so a frame from an
 * earlier run is ignored when it arrives late. A format must be configured before streaming
 * starts.
 */
#include "Platform/Media/SyntheticCameraBackend.h"

#include "Platform/Media/SyntheticCamera.h"
#include "Platform/Media/V4l2CameraBackend.h"

#include "Platform/Async/Task.h"

#include <cmath>

namespace orvina::platform {

namespace {

class SyntheticCameraInput final : public CameraInput {
 public:
  SyntheticCameraInput(Executor executor, const Clock& clock, Sleeper& sleeper)
      : executor_(std::move(executor)), clock_(clock), sleeper_(sleeper) {
    const CameraFrameDurationRange range{MediaTime(1, 60), MediaTime(1, 1)};
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}, std::pair{640, 480}}) {
      formats_.push_back(CameraFormat{w, h, {range}, 0});
    }
  }
  ~SyntheticCameraInput() override { stopStreaming(); }

  const std::vector<CameraFormat>& formats() const override { return formats_; }

  // The checks come before any member changes, so a refused format leaves the previous one active
  // and a running stream untouched.
  void configure(const CameraFormat& format, MediaTime frameDuration) override {
    // Like a camera with a stepwise size range: any even size, not only the listed ones.
    if (format.width < 2 || format.height < 2 || format.width > 4096 || format.height > 4096 || format.width % 2 ||
        format.height % 2 || !frameDuration.isValid() || frameDuration.seconds() <= 0) {
      throw CameraBackendError(CameraBackendError::Kind::failed, "The camera did not accept the format");
    }
    active_ = format;
    duration_ = frameDuration;
    // A set onFrame_ doubles as the streaming flag, so a new format takes effect at once by
    // restarting the source.
    if (onFrame_) begin();
  }

  void startStreaming(FrameHandler onFrame, FailureHandler) override {
    if (!active_) throw CameraBackendError(CameraBackendError::Kind::failed, "No camera format is active");
    onFrame_ = std::move(onFrame);
    begin();
  }

  void stopStreaming() override {
    halt();
    onFrame_ = nullptr;
  }

  // The count belongs to the current source: it survives a stop but begins again at zero with each
  // begin().
  std::uint64_t droppedFrames() const override { return source_ ? source_->skippedFrames() : 0; }

 private:
  void begin() {
    halt();
    // The source takes whole frames per second: a duration of 1001/30000 s gives 29.97, rounded to
    // 30, and 3 s gives 0, raised to 1.
    const int framesPerSecond = std::max(1, int(std::lround(1.0 / duration_.seconds())));
    source_ = std::make_shared<SyntheticCameraSource>(active_->width, active_->height, framesPerSecond, clock_,
                                                      sleeper_);
    const auto generation = ++generation_;
    // The handler keeps the source alive for as long as its coroutine runs.
    SyntheticCameraSource::FrameHandler handler = [this, generation, alive = std::weak_ptr<bool>(alive_),
                                                   source = source_](const PixelBuffer& picture, MediaTime time) {
      // The liveness check must stay first, because generation_ and onFrame_ are read through
      // `this`, which may already be destroyed.
      if (!alive.lock() || generation != generation_ || !onFrame_) return;
      const auto us = time.convertScale(1'000'000);
      onFrame_(CameraFrame{picture, us.isValid() ? us.value() : 0});
    };
    task_ = Task<>::spawn(executor_, source_->run(std::move(handler)));
  }

  void halt() {
    // Raised before the cancel, so a handler call that still gets through no longer matches its
    // captured generation.
    ++generation_;
    task_.cancel();
  }

  const Executor executor_;
  const Clock& clock_;
  Sleeper& sleeper_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<CameraFormat> formats_;
  std::optional<CameraFormat> active_;
  MediaTime duration_ = MediaTime(1, 30);
  std::shared_ptr<SyntheticCameraSource> source_;
  Task<> task_;
  std::uint64_t generation_ = 0;
  FrameHandler onFrame_;
};

}  // namespace

std::vector<PlatformCamera> SyntheticCameraBackend::listCameras() const {
  return {PlatformCamera{std::string(kSyntheticCameraId), std::string(kSyntheticCameraName), true,
                         CameraKind::synthetic}};
}

std::unique_ptr<CameraInput> SyntheticCameraBackend::open(std::string_view id, Executor captureExecutor) {
  if (id != kSyntheticCameraId) {
    throw CameraBackendError(CameraBackendError::Kind::unavailable, "The requested camera is unavailable");
  }
  return std::make_unique<SyntheticCameraInput>(std::move(captureExecutor), clock_, sleeper_);
}

std::shared_ptr<CameraBackend> makePlatformCameraBackend(const Settings& settings, const Clock& clock,
                                                         Sleeper& sleeper) {
  if (settings.syntheticCamera) return std::make_shared<SyntheticCameraBackend>(clock, sleeper);
  return std::make_shared<V4l2CameraBackend>(V4l2Directories{}, clock);
}

}  // namespace orvina::platform
