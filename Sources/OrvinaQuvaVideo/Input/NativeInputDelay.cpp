/*
 * Delays camera frames by keeping them as H.264 and decoding them when they fall due. A frame goes
 * from append to the encoder, waits in chunks_ under its capture time, and is taken by the
 * periodic pump to the decoder and on to output, which publishes it; with zero delay and no
 * adaptive mode it skips the codecs. The state belongs to one queue, and the blocking methods at
 * the end post to it. The line must be configured before it accepts frames, and after a failure it
 * stays inactive until configured again. Each reset or flush raises revision_, so late codec
 * results are ignored.
 */
#include "OrvinaQuvaVideo/Input/NativeInputDelay.h"

#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "Platform/Logging/LogSink.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <string>

namespace orvina::video {
namespace {

using namespace std::chrono_literals;

constexpr auto kPumpInterval = 10ms;
// Camera intervals longer than this are gaps, not the camera's rate.
constexpr double kLongestRawIntervalMs = 200;
// Applies to the fixed delay; adaptive mode allows a single decode at a time.
constexpr int kMaximumPendingDecodes = 2;

// Holds the line only weakly while asleep, so the loop does not keep it alive and ends at the
// first tick after it is gone.
boost::asio::awaitable<void> runPump(std::weak_ptr<NativeInputDelay> line, platform::Sleeper& sleeper,
                                     std::function<void(NativeInputDelay&)> pump) {
  for (;;) {
    co_await sleeper.sleepFor(kPumpInterval);
    auto self = line.lock();
    if (!self) co_return;
    pump(*self);
  }
}

}  // namespace

// The line has to be owned by a shared_ptr, because the pump and the codec callbacks rely on
// weak_from_this().
std::shared_ptr<NativeInputDelay> NativeInputDelay::make(Dependencies dependencies, std::int32_t width,
                                                         std::int32_t height, Publish publish, Failure failure) {
  return std::shared_ptr<NativeInputDelay>(
      new NativeInputDelay(std::move(dependencies), width, height, std::move(publish), std::move(failure)));
}

// Minus infinity lets the first adaptive decode pass the interval check whatever the clock reads.
NativeInputDelay::NativeInputDelay(Dependencies dependencies, std::int32_t width, std::int32_t height,
                                   Publish publish, Failure failure)
    : queue_(std::move(dependencies.queue)),
      codecs_(dependencies.codecs),
      clock_(dependencies.clock),
      sleeper_(dependencies.sleeper),
      width_(width),
      height_(height),
      publish_(std::move(publish)),
      failure_(std::move(failure)),
      lastAdaptiveDecodeAt_(-std::numeric_limits<double>::infinity()) {}

double NativeInputDelay::nowMs() const {
  return std::chrono::duration<double, std::milli>(clock_.now().time_since_epoch()).count();
}

void NativeInputDelay::configureOnQueue(int delayMs, bool adaptive) {
  ORVINA_CHECK_ON(queue_);
  if (delayMs < 0 || delayMs > kMaximumDelayMs) {
    throw NativeVideoFailure(NativeVideoError::invalidCommand, "the delay is out of range");
  }
  // Repeating the current settings keeps the queued frames; any real change discards them. After a
  // failure active_ is false, so the same settings rebuild the line.
  if (active_ && delayMs == delayMs_ && adaptive == adaptive_) return;
  resetCodec();
  active_ = true;
  delayMs_ = delayMs;
  adaptive_ = adaptive;
  // Adaptive mode needs the encoder even at zero delay, so that the delay can later grow without a
  // reset.
  if (delayMs > 0 || adaptive) {
    try {
      encoder_ = codecs_.makeEncoder({.width = width_, .height = height_}, queue_);
    } catch (const std::exception&) {
      throw NativeVideoFailure(NativeVideoError::codecFailed);
    }
  }
  // One pump serves all configurations until close. It runs at zero delay too, where it only
  // watches for a stalled camera.
  if (!pumpTask_.valid()) {
    auto pump = [](NativeInputDelay& line) { line.pump(); };
    pumpTask_ = platform::Task<void>::spawn(queue_, runPump(weak_from_this(), sleeper_, pump));
  }
}

json::Json NativeInputDelay::configureAdaptiveOnQueue(int delayMs) {
  ORVINA_CHECK_ON(queue_);
  const bool allowed = active_ && adaptive_ && encoder_ && delayMs >= 0 && delayMs <= kMaximumDelayMs &&
                       std::abs(delayMs - delayMs_) <= kMaximumAdaptiveStepMs;
  if (!allowed) {
    throw NativeVideoFailure(NativeVideoError::invalidCommand,
                             "the adaptive delay is not on, or the delay is out of range or too far a step");
  }
  // Queued frames keep their capture times and simply fall due under the new delay.
  delayMs_ = delayMs;
  return snapshotOnQueue();
}

void NativeInputDelay::append(const platform::PixelBuffer& frame) {
  ORVINA_CHECK_ON(queue_);
  if (!active_) return;
  const double now = nowMs();
  // Zero means no frame has come yet. The average moves a fifth of the way to each new interval:
  // 33 ms followed by a 43 ms gap gives 26.4 + 8.6 = 35 ms.
  if (lastRawAt_ > 0 && now - lastRawAt_ > 0 && now - lastRawAt_ <= kLongestRawIntervalMs)
    rawIntervalMs_ = 0.8 * rawIntervalMs_ + 0.2 * (now - lastRawAt_);
  lastRawAt_ = now;
  if (delayMs_ == 0 && !adaptive_) {
    output(frame, now);
    return;
  }
  if (!encoder_ || chunks_.size() >= kMaximumChunks) {
    fail();
    return;
  }
  // The encoder is behind: dropping the camera frame beats queueing it.
  if (pendingEncoded_ >= kMaximumPendingEncodes) {
    ++droppedFrames_;
    return;
  }
  // Reached once the encoder has room again, so a run of drops makes one log entry.
  reportDroppedFrames();
  ++pendingEncoded_;
  auto done = [line = weak_from_this(), revision = revision_](std::optional<platform::EncodedH264Sample> sample) {
    if (auto self = line.lock()) self->encoded(revision, std::move(sample));
  };
  // The capture time travels through the codecs in whole microseconds: 1234.5678 ms becomes
  // 1234568 and is read back as 1234.568 ms.
  const auto presentation = std::int64_t(std::llround(now * 1000));
  if (!encoder_->encode(frame, presentation, forceKeyFrame_, std::move(done))) {
    --pendingEncoded_;
    fail();
    return;
  }
  // Cleared only after an accepted encode, so the first frame after a reset is a key frame, from
  // which a new decoder can start.
  forceKeyFrame_ = false;
}

void NativeInputDelay::encoded(std::uint64_t revision, std::optional<platform::EncodedH264Sample> sample) {
  ORVINA_CHECK_ON(queue_);
  // A stale result must not touch the counters, which were zeroed when the revision changed.
  if (!active_ || revision != revision_) return;
  pendingEncoded_ = std::max(pendingEncoded_ - 1, 0);
  if (!sample) {
    fail();
    return;
  }
  const auto size = std::int64_t(sample->bytes.size());
  // Due times count from capture, so the time spent encoding is part of the delay, not added to
  // it.
  const double at = double(sample->presentationMicroseconds) / 1000;
  if (!std::isfinite(at) || size <= 0) {
    fail();
    return;
  }
  const std::size_t queuedBefore = chunks_.size();
  chunks_.push_back({std::move(*sample), at, size});
  bytes_ += size;
  if (bytes_ <= kMaximumBytes && queuedBefore < kMaximumChunks) return;
  fail();
}

void NativeInputDelay::pump() {
  ORVINA_CHECK_ON(queue_);
  if (!active_) return;
  const double now = nowMs();
  // A pump that runs long after the one before was held up with the rest of the queue (a slow first
  // frame, a starved thread), and the camera's frames of that time are still queued behind it: only
  // a pump on time can tell a stalled camera from a busy queue.
  const bool onTime = lastPumpAt_ <= 0 || now - lastPumpAt_ <= kLatePumpMs;
  lastPumpAt_ = now;
  if (onTime && lastRawAt_ > 0 && now - lastRawAt_ > kStallMs) {
    fail();
    return;
  }
  // The pass-through line has no encoder and nothing queued, so its pump ends here after the stall
  // check.
  if (lastRawAt_ <= 0 || !encoder_) return;
  if (adaptive_) {
    if (pendingDecoded_ >= 1) return;
    // Four fifths of the camera interval, rounded down to a pump tick and at least 10 ms: 33 ms
    // gives 26.4, then 20. Decoding may thus run faster than the camera and work off a backlog.
    const double interval = std::max(std::floor(0.8 * rawIntervalMs_ / 10) * 10, 10.0);
    if (now - lastAdaptiveDecodeAt_ < interval) return;
  }
  while (!chunks_.empty()) {
    // A frame captured at 1000 with a delay of 500 is due at 1500. An undue front frame ends the
    // pass.
    if (chunks_.front().at + delayMs_ > now || pendingDecoded_ >= kMaximumPendingDecodes) return;
    Chunk head = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= head.bytes;
    // Built from the first sample to fall due, and kept until the next reset or flush.
    if (!decoder_) {
      try {
        decoder_ = codecs_.makeDecoder(head.sample, queue_);
      } catch (const std::exception&) {
      }
      if (!decoder_) {
        fail();
        return;
      }
    }
    ++pendingDecoded_;
    auto done = [line = weak_from_this(), revision = revision_](std::optional<platform::DecodedH264Frame> frame) {
      if (auto self = line.lock()) self->decoded(revision, std::move(frame));
    };
    if (!decoder_->decode(std::move(head.sample), std::move(done))) {
      --pendingDecoded_;
      fail();
      return;
    }
    // One decode per interval; the fixed delay instead goes on with further due frames in the same
    // tick.
    if (adaptive_) {
      lastAdaptiveDecodeAt_ = now;
      return;
    }
  }
}

void NativeInputDelay::decoded(std::uint64_t revision, std::optional<platform::DecodedH264Frame> frame) {
  ORVINA_CHECK_ON(queue_);
  if (!active_ || revision != revision_) return;
  pendingDecoded_ = std::max(pendingDecoded_ - 1, 0);
  if (!frame) {
    fail();
    return;
  }
  output(frame->frame, double(frame->presentationMicroseconds) / 1000);
}

void NativeInputDelay::output(const platform::PixelBuffer& frame, double capturedAt) {
  const double now = nowMs();
  // Silently drops a frame when the camera has gone stale or the clock has not advanced, so
  // publish times strictly increase.
  if (!active_ || lastRawAt_ <= 0 || now - lastRawAt_ > kStallMs || now <= lastPublishAt_) return;
  lastPublishAt_ = now;
  publishedAgeMs_ = std::max(now - capturedAt, 0.0);
  if (publish_) publish_(frame, now, *publishedAgeMs_);
}

void NativeInputDelay::reportDroppedFrames() {
  if (droppedFrames_ == 0) return;
  const std::string text = "Input delay dropped " + std::to_string(droppedFrames_) +
                           " camera frame(s) while three encodes were pending";
  droppedFrames_ = 0;
  platform::processLogSink()->write({"com.orvinalabs.quva-video", "input", platform::LogType::error, text});
}

void NativeInputDelay::fail() {
  // Later calls return here, so the failure callback runs once per activation, after the codecs
  // are gone.
  if (!active_) return;
  active_ = false;
  resetCodec();
  if (failure_) failure_();
}

// Leaves lastRawAt_ and the interval average alone, so stall detection carries on across a
// reconfiguration.
void NativeInputDelay::resetCodec() {
  reportDroppedFrames();
  ++revision_;
  chunks_.clear();
  publishedAgeMs_.reset();
  pendingDecoded_ = 0;
  pendingEncoded_ = 0;
  bytes_ = 0;
  forceKeyFrame_ = true;
  encoder_.reset();
  decoder_.reset();
}

json::Json NativeInputDelay::snapshotOnQueue() const {
  ORVINA_CHECK_ON(queue_);
  const double now = nowMs();
  return json::Json{
      {"delayMs", delayMs_},
      {"targetDelayMs", delayMs_},
      {"adaptive", adaptive_},
      {"encodedBytes", bytes_},
      {"queuedFrames", chunks_.size()},
      {"pendingEncoded", pendingEncoded_},
      {"publishedAgeMs", publishedAgeMs_ ? json::Json(*publishedAgeMs_) : json::Json(nullptr)},
      {"sourceFresh", lastRawAt_ > 0 && now - lastRawAt_ <= kStallMs},
  };
}

// Unlike a reset, this keeps the encoder, the settings and the active state; encodes in flight
// finish under the old revision and are ignored.
void NativeInputDelay::flushOnQueue() {
  ORVINA_CHECK_ON(queue_);
  reportDroppedFrames();
  chunks_.clear();
  bytes_ = 0;
  publishedAgeMs_.reset();
  pendingEncoded_ = 0;
  ++revision_;
  decoder_.reset();
  pendingDecoded_ = 0;
  forceKeyFrame_ = true;
}

void NativeInputDelay::closeOnQueue() {
  ORVINA_CHECK_ON(queue_);
  active_ = false;
  resetCodec();
  pumpTask_ = {};
  // Forgets the last frame, so a line configured again later does not take the closed time for a
  // stall.
  lastRawAt_ = 0;
  lastPumpAt_ = 0;
}

// Blocks until the body has run and rethrows its exception to the caller. Calling it from the
// queue itself would deadlock, as the posted job could not start. The wait also keeps the captured
// references valid.
void NativeInputDelay::runOnQueue(const std::function<void()>& body) {
  std::promise<void> finished;
  auto result = finished.get_future();
  boost::asio::post(queue_, [&body, &finished] {
    try {
      body();
      finished.set_value();
    } catch (...) {
      finished.set_exception(std::current_exception());
    }
  });
  result.get();
}

void NativeInputDelay::configure(int delayMs, bool adaptive) {
  // Checked here as well, so that a bad value is refused without waiting for the queue.
  if (delayMs < 0 || delayMs > kMaximumDelayMs) {
    throw NativeVideoFailure(NativeVideoError::invalidCommand, "the delay is out of range");
  }
  runOnQueue([&] { configureOnQueue(delayMs, adaptive); });
}

json::Json NativeInputDelay::configureAdaptive(int delayMs) {
  json::Json result;
  runOnQueue([&] { result = configureAdaptiveOnQueue(delayMs); });
  return result;
}

json::Json NativeInputDelay::snapshot() {
  json::Json result;
  runOnQueue([&] { result = snapshotOnQueue(); });
  return result;
}

void NativeInputDelay::flush() {
  runOnQueue([this] { flushOnQueue(); });
}

void NativeInputDelay::close() {
  runOnQueue([this] { closeOnQueue(); });
}

}  // namespace orvina::video
