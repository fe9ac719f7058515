/*
 * Turns each remote frame into one or two frames to show: the first frame alone, and for each
 * later one a picture half-way to it followed by the frame itself. make() checks the platform,
 * builds two picture pools and starts the processor session before a manager exists. process() and
 * close() then hop to the strand, where processOnStrand() copies the frame into a pooled picture,
 * interpolates against the previous one and returns both with halved durations. The previous
 * picture, the last time stamp and the closed flag are touched on that strand, and closing makes
 * later or waiting calls end with cancellation.
 */
#include "QuvaSDK/Foundation/Media/FrameInterpolationManager.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/MediaErrorMessages.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Cancellation.h"
#include "Platform/Media/PixelOperations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::FrameInterpolationConfiguration;
using orvina::platform::InterpolationSourceFrame;
using orvina::platform::MutablePixelBuffer;
using orvina::platform::PixelBufferPool;
using orvina::platform::PixelFormat;

namespace {

// Status numbers of our pools, as errno values: a size that has no layout, memory that cannot be had,
// a pool whose pictures are all held by consumers.
constexpr int kStatusInvalidGeometry = EINVAL;
constexpr int kStatusOutOfMemory = ENOMEM;
constexpr int kStatusPoolExhausted = ENOBUFS;

QuvaError mediaError(std::string_view prefix, std::string_view detail) {
  std::string message(prefix);
  message += detail;
  return QuvaError(QuvaErrorCode::mediaError, std::move(message));
}

QuvaError unsupported() {
  return QuvaError(QuvaErrorCode::frameInterpolationUnsupported, std::string(media_messages::kInterpolationUnsupported));
}

// Keeps the frame's own format when the processor reads it, since then renderPicture() is a plain
// copy. For a BGRA frame and a list of full-range and video-range NV12, the result is video-range
// NV12, which renderPicture() can convert to.
PixelFormat chooseSourceFormat(PixelFormat frameFormat, const std::vector<PixelFormat>& supported) {
  const auto has = [&](PixelFormat format) {
    return std::find(supported.begin(), supported.end(), format) != supported.end();
  };
  // An empty list counts as no restriction; this test also keeps front() below from running on an
  // empty vector.
  if (supported.empty() || has(frameFormat)) return frameFormat;
  if (has(PixelFormat::nv12VideoRange)) return PixelFormat::nv12VideoRange;
  if (has(PixelFormat::bgra)) return PixelFormat::bgra;
  return supported.front();
}

// The byte count is computed only for its exception, so a size without a layout is reported as an
// attributes failure rather than as a pool failure.
std::unique_ptr<PixelBufferPool> makePool(PixelFormat format, std::int32_t width, std::int32_t height) {
  try {
    (void)orvina::platform::packedByteCount(format, width, height);
  } catch (const orvina::platform::PixelBufferError&) {
    throw mediaError(media_messages::kInterpolationAttributesFailed, std::to_string(kStatusInvalidGeometry));
  }
  try {
    return std::make_unique<PixelBufferPool>(format, width, height, FrameInterpolationManager::kMaximumPooledPictures,
                                             FrameInterpolationManager::kMinimumPooledPictures);
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would otherwise catch bad_alloc too and
    // report the wrong status.
    throw mediaError(media_messages::kInterpolationPoolFailed, std::to_string(kStatusOutOfMemory));
  } catch (const std::exception&) {
    throw mediaError(media_messages::kInterpolationPoolFailed, std::to_string(kStatusInvalidGeometry));
  }
}

// Goes row by row because the two planes may have different strides; only the visible bytes are
// copied, not the padding.
void copyRows(orvina::platform::PlaneView source, orvina::platform::MutablePlaneView destination) {
  const auto rowBytes = std::size_t(source.width) * std::size_t(source.bytesPerSample);
  for (std::int32_t row = 0; row < source.height; ++row) {
    std::memcpy(destination.data + row * destination.bytesPerRow, source.data + row * source.bytesPerRow, rowBytes);
  }
}

// Draws `source` into `destination` of the same size, converting between NV12 and BGRA where needed.
bool renderPicture(const PixelBuffer& source, MutablePixelBuffer& destination) {
  namespace ops = orvina::platform::pixel_ops;
  // Nothing is scaled here: a different size returns false, which processOnStrand() turns into the
  // unsupported error.
  if (source.width() != destination.width() || source.height() != destination.height()) return false;
  if (source.format() == destination.format()) {
    for (int plane = 0; plane < source.planeCount(); ++plane) copyRows(source.plane(plane), destination.plane(plane));
    return true;
  }
  if (orvina::platform::isNv12(source.format()) && destination.format() == PixelFormat::bgra) {
    return ops::nv12ToBgra(source.plane(0), source.plane(1), source.format() == PixelFormat::nv12FullRange,
                           destination.plane(0));
  }
  if (source.format() == PixelFormat::bgra && destination.format() == PixelFormat::nv12VideoRange) {
    return ops::bgraToNv12(source.plane(0), destination.plane(0), destination.plane(1));
  }
  // Reached by pairs without a conversion, such as BGRA to full-range NV12 or one NV12 range to
  // the other.
  return false;
}

// Exactly half of a time: the value halved when it is even, else the timescale doubled.
MediaTime half(MediaTime time) {
  // 20/600 becomes 10/600, while the odd 1001/30000 becomes 1001/60000 without rounding.
  if (!time.isValid()) return time;
  if (time.value() % 2 == 0) return MediaTime(time.value() / 2, time.timescale(), time.epoch());
  // Keeps the doubled timescale within 32 bits; an odd value on a larger timescale goes through
  // floating-point seconds below.
  if (time.timescale() <= std::numeric_limits<std::int32_t>::max() / 2) {
    return MediaTime(time.value(), time.timescale() * 2, time.epoch());
  }
  return MediaTime::fromSeconds(time.seconds() / 2, time.timescale());
}

}  // namespace

struct FrameInterpolationManager::Setup {
  std::int32_t width;
  std::int32_t height;
  PixelFormat frameFormat;
  PixelFormat sourceFormat;
  std::unique_ptr<orvina::platform::FrameInterpolationSession> processor;
  std::unique_ptr<PixelBufferPool> sourcePool;
  std::unique_ptr<PixelBufferPool> destinationPool;
};

std::shared_ptr<FrameInterpolationManager> FrameInterpolationManager::make(
    const orvina::platform::Executor& executor, const RealtimeVideoFrame& firstFrame,
    std::shared_ptr<orvina::platform::FrameInterpolationPlatform> platform) {
  const auto& picture = firstFrame.pixelBuffer();
  const std::int32_t width = picture.width();
  const std::int32_t height = picture.height();
  if (!platform->isSupported()) throw unsupported();
  const std::optional<FrameInterpolationConfiguration> configuration = platform->makeConfiguration(width, height, 1);
  if (!configuration) throw unsupported();

  Setup setup{width, height, picture.format(),
              chooseSourceFormat(picture.format(), configuration->sourcePixelFormats), nullptr, nullptr, nullptr};
  setup.sourcePool = makePool(setup.sourceFormat, width, height);
  setup.destinationPool = makePool(configuration->destinationPixelFormat, width, height);
  try {
    // Started last, so that a pool that cannot be made leaves no running session behind.
    setup.processor = platform->startSession(*configuration);
  } catch (const std::exception& error) {
    throw mediaError(media_messages::kInterpolationStartFailed, localizedDescription(error));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<FrameInterpolationManager>(new FrameInterpolationManager(executor, std::move(setup)));
}

FrameInterpolationManager::FrameInterpolationManager(const orvina::platform::Executor& executor, Setup setup)
    : strand_(asio::make_strand(executor)),
      sourceWidth_(setup.width),
      sourceHeight_(setup.height),
      sourcePixelFormat_(setup.frameFormat),
      processorPixelFormat_(setup.sourceFormat),
      processor_(std::move(setup.processor)),
      sourcePool_(std::move(setup.sourcePool)),
      destinationPool_(std::move(setup.destinationPool)) {}

FrameInterpolationManager::~FrameInterpolationManager() {
  // Nothing else runs now: every operation holds a reference while it is under way.
  if (!isClosed_) processor_->end();
}

asio::awaitable<std::vector<RealtimeVideoFrame>> FrameInterpolationManager::process(RealtimeVideoFrame frame,
                                                                                    MediaTime sourceDuration) {
  auto processing =
      orvina::platform::awaitOn(strand_, shared_from_this()->processOnStrand(std::move(frame), sourceDuration));
  co_return co_await std::move(processing);
}

asio::awaitable<void> FrameInterpolationManager::close() {
  auto self = shared_from_this();
  // The manager is passed as a parameter because parameters live in the coroutine's own frame,
  // which keeps it alive until the body has finished.
  auto body = [](std::shared_ptr<FrameInterpolationManager> manager) -> asio::awaitable<void> {
    manager->closeOnStrand();
    co_return;
  };
  auto closing = orvina::platform::awaitOn(strand_, body(std::move(self)));
  co_await std::move(closing);
}

void FrameInterpolationManager::closeOnStrand() {
  ORVINA_CHECK_ON(strand_);
  if (isClosed_) return;
  // Set before the session ends, so that a process() resumed from its wait finds the manager
  // closed.
  isClosed_ = true;
  processor_->end();
  previousSourceFrame_.reset();
  lastNormalizedTimeStamp_.reset();
}

asio::awaitable<std::vector<RealtimeVideoFrame>> FrameInterpolationManager::processOnStrand(RealtimeVideoFrame frame,
                                                                                            MediaTime sourceDuration) {
  auto self = shared_from_this();
  ORVINA_CHECK_ON(strand_);
  if (isClosed_) orvina::platform::throwCancelled();

  MediaTime time = frame.presentationTimeStamp();
  // Frames without a valid time continue from the last one: with a duration of 1/30 s, the first
  // gets 0 and the next 1/30.
  if (!time.isValid()) time = lastNormalizedTimeStamp_ ? *lastNormalizedTimeStamp_ + sourceDuration : MediaTime::zero();
  // Stored before the steps that can throw, so a frame that fails below still moves the clock on.
  lastNormalizedTimeStamp_ = time;

  auto source = sourcePool_->acquire();
  if (!source) throw mediaError(media_messages::kInterpolationSourceBufferFailed, std::to_string(kStatusPoolExhausted));
  // A frame of another size than the first belongs to a new manager; so does one we cannot convert.
  if (!renderPicture(frame.pixelBuffer(), *source)) throw unsupported();
  InterpolationSourceFrame current{std::move(*source).freeze(), time};
  if (!processor_->canRead(current.picture)) {
    throw QuvaError(QuvaErrorCode::mediaError, std::string(media_messages::kInterpolationSourceUnreadable));
  }

  // With no partner yet, the first frame goes out alone and keeps its full duration.
  if (!previousSourceFrame_) {
    previousSourceFrame_ = current;
    co_return std::vector<RealtimeVideoFrame>{RealtimeVideoFrame(current.picture, time, sourceDuration)};
  }

  const MediaTime difference = time - previousSourceFrame_->time;
  // A repeated or backward time, or a gap of one second (600/600) or more, falls back to the
  // nominal duration. From 10 s to 13 s at 1/30 s, the midpoint is 10 s + 1/60 s, while the new
  // frame keeps its time of 13 s.
  const MediaTime interval = difference.isValid() && difference > MediaTime::zero() && difference < MediaTime(600, 600)
                                 ? difference
                                 : sourceDuration;
  const MediaTime midpoint = previousSourceFrame_->time + half(interval);

  auto destination = destinationPool_->acquire();
  if (!destination) {
    throw mediaError(media_messages::kInterpolationOutputBufferFailed, std::to_string(kStatusPoolExhausted));
  }
  // A copy, because close() can reset the member while the processor works.
  const InterpolationSourceFrame previous = *previousSourceFrame_;
  co_await processor_->interpolate(previous, current, 0.5, *destination);
  if (isClosed_) orvina::platform::throwCancelled();

  // Replaced only after success; if interpolation throws, the older picture stays the partner of
  // the next frame.
  previousSourceFrame_ = current;
  // For frames at 0 and 40/600, the made picture is shown at 20/600 and the new one at 40/600,
  // each for 20/600.
  const MediaTime duration = half(interval);
  std::vector<RealtimeVideoFrame> frames;
  frames.reserve(2);
  frames.emplace_back(std::move(*destination).freeze(), midpoint, duration);
  frames.emplace_back(current.picture, time, duration);
  co_return frames;
}

}  // namespace quva
