#include "QuvaSDK/Foundation/Media/CameraCaptureManager.h"

#include "Platform/Async/PostedJob.h"
#include "Platform/Async/Shielded.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Media/MediaLogTitles.h"

#include <boost/asio/post.hpp>

#include <cmath>
#include <limits>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::CameraBackendError;
using orvina::platform::CameraFormat;
using orvina::platform::CameraFrame;

namespace {

constexpr std::string_view kAlreadyRunning = "Camera capture is already running";
constexpr std::string_view kCaptureFormatInvalid = "Camera capture format is invalid";
constexpr std::string_view kOutputFormatInvalid = "Camera output format is invalid";
constexpr std::string_view kUnavailable = "The requested camera is unavailable";
constexpr std::string_view kNoFormat =
    "The camera does not support a compatible 16:9 or 4:3 format at the requested frame rate";
constexpr std::string_view kAttachFailed = "Failed to attach the requested camera";
constexpr std::string_view kFailedToStart = "Camera capture failed to start";
constexpr std::string_view kNotRunning = "Camera capture is not running";
constexpr std::string_view kDisconnected = "The active camera was disconnected";
constexpr std::string_view kCaptureFailed = "Camera capture failed";

[[noreturn]] void mediaError(std::string_view message) { throw QuvaError(QuvaErrorCode::mediaError, std::string(message)); }

bool validRate(std::int64_t frameRate) { return frameRate >= 1 && frameRate <= std::numeric_limits<std::int32_t>::max(); }

// Even sides, as NV12 needs. The converter makes frames only of positive sides that fit in 32 bits
// (its pixel operations take 32-bit sizes): a side outside that range could never give one frame,
// so it is refused here with the other format errors rather than failing every frame.
bool validSide(std::int64_t side) { return side >= 2 && side <= std::numeric_limits<std::int32_t>::max() && side % 2 == 0; }

bool validFormat(const VideoFormat& format, std::int64_t frameRate) {
  return validRate(frameRate) && format.pixelFormat == VideoPixelFormat::nv12 && validSide(format.width) &&
         validSide(format.height);
}

// A QuvaError as it is; a back-end failure as the SDK's message for it; anything else "MEDIA_ERROR"
// with its description.
QuvaError converted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const QuvaError& quva) {
    return quva;
  } catch (const CameraBackendError& backend) {
    switch (backend.kind()) {
      case CameraBackendError::Kind::unavailable:
        return QuvaError(QuvaErrorCode::mediaError, std::string(kUnavailable));
      case CameraBackendError::Kind::busy:
        return QuvaError(QuvaErrorCode::mediaError, std::string(kAttachFailed));
      default:
        return QuvaError(QuvaErrorCode::mediaError, backend.what());
    }
  } catch (const std::exception& other) {
    return QuvaError(QuvaErrorCode::mediaError, localizedDescription(other));
  }
}

bool isPackedNv12(const orvina::platform::PixelBuffer& picture) {
  if (!orvina::platform::isNv12(picture.format()) || picture.planeCount() != 2) return false;
  const auto planes = picture.planes();
  const std::int64_t pixels = std::int64_t(picture.width()) * picture.height();
  return planes[0].offset == 0 && planes[0].bytesPerRow == picture.width() && planes[1].offset == pixels &&
         planes[1].bytesPerRow == picture.width() && std::int64_t(picture.bytes().size()) >= pixels * 3 / 2;
}

}  // namespace

// Lives on the capture executor; shared with the jobs and handlers posted there.
struct CameraCaptureManager::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<orvina::platform::CameraBackend> b, orvina::platform::Executor e)
      : backend(std::move(b)), executor(std::move(e)) {}

  const std::shared_ptr<orvina::platform::CameraBackend> backend;
  const orvina::platform::Executor executor;
  std::unique_ptr<orvina::platform::CameraInput> input;
  std::optional<VideoFormat> videoFormat;  // present exactly while capture runs
  std::int64_t frameRate = 0;
  FrameListener frameListener;
  ErrorListener errorListener;
  std::optional<std::int64_t> lastTimestampUs;
  bool hasReportedFrameError = false;
  std::uint64_t generation = 0;
  VideoFrameConverter converter;

  // Opens, selects and configures the camera with `id` at the stored frame rate.
  std::unique_ptr<orvina::platform::CameraInput> openInput(const std::string& id) {
    const auto cameras = backend->listCameras();
    if (std::none_of(cameras.begin(), cameras.end(), [&](const auto& c) { return c.id == id; })) {
      mediaError(kUnavailable);
    }
    auto opened = backend->open(id, executor);
    const auto selection = selectFormat(opened->formats(), frameRate);
    opened->configure(selection.format, selection.frameDuration);
    return opened;
  }

  void startStreaming(orvina::platform::CameraInput& target) {
    const auto run = ++generation;
    auto onFrame = [weak = weak_from_this(), run](CameraFrame frame) {
      if (const auto self = weak.lock(); self && self->generation == run) self->deliver(frame);
    };
    auto onFailure = [weak = weak_from_this(), run](const CameraBackendError& error) {
      const auto self = weak.lock();
      if (!self || self->generation != run || !self->videoFormat || !self->errorListener) return;
      self->errorListener(QuvaError(QuvaErrorCode::mediaError, std::string(error.kind() == CameraBackendError::Kind::disconnected
                                                                               ? kDisconnected
                                                                               : kCaptureFailed)));
    };
    try {
      target.startStreaming(std::move(onFrame), std::move(onFailure));
    } catch (const CameraBackendError& error) {
      if (error.kind() == CameraBackendError::Kind::busy) mediaError(kAttachFailed);
      mediaError(kFailedToStart);
    }
  }

  void deliver(const CameraFrame& captured) {
    if (!videoFormat || !frameListener) return;
    const std::int64_t timestampUs = captured.hostTimeUs;
    if (timestampUs < 0) return;
    if (lastTimestampUs && timestampUs <= *lastTimestampUs) return;
    lastTimestampUs = timestampUs;
    try {
      const auto& picture = captured.picture;
      if (picture.width() == videoFormat->width && picture.height() == videoFormat->height && isPackedNv12(picture)) {
        // Already the packed frame wanted: shared, not copied.
        const std::int64_t pixels = videoFormat->width * videoFormat->height;
        VideoFramePlanes planes;
        planes.emplace_back(picture.bytes(), videoFormat->width, 0, pixels);
        planes.emplace_back(picture.bytes(), videoFormat->width, pixels, pixels / 2);
        frameListener(VideoFrame(*videoFormat, timestampUs, VideoRotation::rotation0, std::move(planes)));
      } else {
        frameListener(converter.convertNV12(picture, videoFormat->width, videoFormat->height,
                                            VideoRotation::rotation0, timestampUs));
      }
    } catch (const std::exception& error) {
      if (hasReportedFrameError) return;
      hasReportedFrameError = true;
      static const QuvaLogger logger("Media");
      logger.write(
          QuvaLogger::Level::error,
          [&] {
            return LogRecord(std::string(media_log::kCameraFrameProcessingFailed))
                .field(log_labels::reason, localizedDescription(error))
                .text();
          },
          QuvaLoggerOption::business);
    }
  }

  void stopCapture() {
    ++generation;
    frameListener = nullptr;
    errorListener = nullptr;
    videoFormat.reset();
    input.reset();  // stops streaming, unmaps and closes the device
    frameRate = 0;
    lastTimestampUs.reset();
    hasReportedFrameError = false;
  }

  void start(VideoFormat format, std::int64_t rate, const std::string& deviceID, FrameListener onFrame,
             ErrorListener onError) {
    // A running capture stays as it is: only a start that got past this check undoes itself.
    if (videoFormat) mediaError(kAlreadyRunning);
    try {
      if (!validFormat(format, rate)) mediaError(kCaptureFormatInvalid);
      videoFormat = format;
      frameRate = rate;
      frameListener = std::move(onFrame);
      errorListener = std::move(onError);
      input = openInput(deviceID);
      startStreaming(*input);
    } catch (...) {
      stopCapture();
      throw;
    }
  }

  void switchCamera(const std::string& deviceID) {
    if (!videoFormat || !input) mediaError(kNotRunning);
    auto previous = std::move(input);
    previous->stopStreaming();
    try {
      auto next = openInput(deviceID);
      startStreaming(*next);
      input = std::move(next);
    } catch (...) {
      // The old camera comes back; if even that fails, the capture has ended and says so.
      input = std::move(previous);
      try {
        startStreaming(*input);
      } catch (const std::exception&) {
        if (errorListener) errorListener(QuvaError(QuvaErrorCode::mediaError, std::string(kCaptureFailed)));
      }
      throw;
    }
  }

  void updateFormat(VideoFormat format, std::int64_t rate) {
    if (!videoFormat || !input) mediaError(kNotRunning);
    if (!validFormat(format, rate)) mediaError(kOutputFormatInvalid);
    if (rate != frameRate) {
      const auto selection = selectFormat(input->formats(), rate);
      input->configure(selection.format, selection.frameDuration);
    }
    // A new size alone needs nothing of the camera: the next frames are converted to it.
    videoFormat = format;
    frameRate = rate;
  }
};

CameraCaptureManager::CameraCaptureManager(std::shared_ptr<orvina::platform::CameraBackend> backend,
                                           orvina::platform::Executor captureExecutor)
    : state_(std::make_shared<State>(std::move(backend), std::move(captureExecutor))) {}

CameraCaptureManager::~CameraCaptureManager() {
  // The input belongs to the capture executor: it is closed there.
  asio::post(state_->executor, [state = state_] { state->stopCapture(); });
}

std::vector<CameraDevice> CameraCaptureManager::listCameraDevices() { return cameraDevices(state_->backend->listCameras()); }

asio::awaitable<void> CameraCaptureManager::start(VideoFormat videoFormat, int frameRate, std::string deviceID,
                                                  FrameListener frameListener, ErrorListener errorListener) {
  std::function<void()> job = [state = state_, videoFormat, frameRate, id = deviceID, onFrame = frameListener,
                               onError = errorListener]() mutable {
    state->start(videoFormat, frameRate, id, std::move(onFrame), std::move(onError));
  };
  try {
    co_await orvina::platform::runPostedJob(state_->executor, std::move(job));
  } catch (...) {
    throw converted(std::current_exception());
  }
}

asio::awaitable<void> CameraCaptureManager::switchCamera(std::string deviceID) {
  std::function<void()> job = [state = state_, id = deviceID] { state->switchCamera(id); };
  try {
    co_await orvina::platform::runPostedJob(state_->executor, std::move(job));
  } catch (...) {
    throw converted(std::current_exception());
  }
}

asio::awaitable<void> CameraCaptureManager::updateFormat(VideoFormat videoFormat, int frameRate) {
  std::function<void()> job = [state = state_, videoFormat, frameRate] { state->updateFormat(videoFormat, frameRate); };
  co_await orvina::platform::runPostedJob(state_->executor, std::move(job));
}

asio::awaitable<void> CameraCaptureManager::stop() {
  std::function<void()> job = [state = state_] { state->stopCapture(); };
  co_await orvina::platform::shielded(orvina::platform::runPostedJob(state_->executor, std::move(job)), nullptr);
}

std::optional<MediaTime> CameraCaptureManager::captureFrameDuration(std::int64_t frameRate, MediaTime minimum,
                                                                    MediaTime maximum) {
  if (!validRate(frameRate) || !minimum.isNumeric() || !maximum.isNumeric()) return std::nullopt;
  if (minimum <= MediaTime::zero() || maximum < minimum) return std::nullopt;
  const MediaTime target(1, std::int32_t(frameRate));
  const MediaTime clamped = std::min(std::max(target, minimum), maximum);
  if (std::abs(1.0 / clamped.seconds() - double(frameRate)) > 0.001) return std::nullopt;
  return clamped;
}

CameraCaptureManager::Selection CameraCaptureManager::selectFormat(const std::vector<CameraFormat>& formats,
                                                                   std::int64_t frameRate) {
  std::optional<Selection> best;
  std::int64_t bestArea = 0;
  bool bestWide = false;
  for (const auto& format : formats) {
    std::optional<MediaTime> duration;
    for (const auto& range : format.frameDurations) {
      if ((duration = captureFrameDuration(frameRate, range.minimum, range.maximum))) break;
    }
    if (!duration) continue;
    const std::int64_t longer = std::max(format.width, format.height);
    const std::int64_t shorter = std::min(format.width, format.height);
    if (shorter < 1 || longer > 1920 || shorter > 1440) continue;
    const bool wide = longer * 9 == shorter * 16;
    if (!wide && longer * 3 != shorter * 4) continue;
    const std::int64_t area = longer * shorter;
    if (!best || (wide && !bestWide) || (wide == bestWide && area > bestArea)) {
      best = Selection{format, *duration};
      bestArea = area;
      bestWide = wide;
    }
  }
  if (!best) mediaError(kNoFormat);
  return *best;
}

}  // namespace quva
