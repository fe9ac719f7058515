/*
 * Fills solid pictures and plays a video source that follows a script. start() records the call,
 * keeps the sink and launches one thread, which pushes a picture for each credit that
 * grantPushes() adds, until stop() or the destructor sets stopped_. mutex_ guards the sink, the
 * call log, the counters and the flags that the test and the pushing thread share, and is released
 * around pushes, waits and joins. A waiting start hangs on one of two gates.
 */
#include "ScriptableExternalSource.h"

#include "Platform/Async/Shielded.h"

#include <cstring>
#include <stdexcept>

namespace quva::testing {

using orvina::platform::MutablePixelBuffer;
using orvina::platform::PixelBuffer;
using orvina::platform::PixelFormat;

PixelBuffer makePicture(PixelFormat format, std::int32_t width, std::int32_t height, std::uint8_t shade) {
  MutablePixelBuffer picture(format, width, height);
  for (int index = 0; index < picture.planeCount(); ++index) {
    const auto plane = picture.plane(index);
    const std::uint8_t value = index == 0 ? shade : 128;
    for (std::int32_t row = 0; row < plane.height; ++row) {
      std::memset(plane.data + row * plane.bytesPerRow, value, std::size_t(plane.width * plane.bytesPerSample));
    }
  }
  return std::move(picture).freeze();
}

ScriptableExternalSource::ScriptableExternalSource(Options options) : options_(std::move(options)) {}

// Covers a source whose stop() never ran: destroying a std::thread that is still joinable ends the
// program.
ScriptableExternalSource::~ScriptableExternalSource() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (pusher_.joinable()) pusher_.join();
}

boost::asio::awaitable<void> ScriptableExternalSource::start(std::shared_ptr<RealtimeExternalFrameSink> sink) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("start");
    sink_ = sink;
    // A second start reuses the running thread, and a start after stop() makes none, though both
    // still replace the sink.
    if (!stopped_ && !pusher_.joinable()) pusher_ = std::thread([this] { pushLoop(); });
  }
  switch (options_.start) {
    case Start::returns:
      break;
    case Start::throws:
      throw options_.startError;
    case Start::reportsError:
      sink->reportError(std::runtime_error(options_.reportedError));
      break;
    case Start::waitsForStop:
      // Outside code that does not honour cancellation: only stop() ends it.
      co_await orvina::platform::shielded(stopGate_->wait(), {});
      break;
    case Start::waitsForRelease:
      co_await orvina::platform::shielded(releaseGate_->wait(), {});
      break;
  }
  std::lock_guard lock(mutex_);
  calls_.push_back("start returned");
}

boost::asio::awaitable<void> ScriptableExternalSource::stop() {
  std::thread pusher;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    stopped_ = true;
    // Moved out under the lock and joined without it, because pushLoop() needs the mutex to
    // finish; a second stop() then finds nothing to join.
    pusher = std::move(pusher_);
  }
  wake_.notify_all();
  if (pusher.joinable()) pusher.join();
  stopGate_->set(true);
  std::lock_guard lock(mutex_);
  sink_.reset();
  co_return;
}

void ScriptableExternalSource::grantPushes(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    credits_ += count;
  }
  wake_.notify_all();
}

std::size_t ScriptableExternalSource::pushedCount() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

bool ScriptableExternalSource::isPushing() const {
  std::lock_guard lock(mutex_);
  return pushing_;
}

std::vector<std::string> ScriptableExternalSource::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<RealtimeExternalFrameSink> ScriptableExternalSource::sink() const {
  std::lock_guard lock(mutex_);
  return sink_;
}

bool ScriptableExternalSource::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void ScriptableExternalSource::pushLoop() {
  const auto picture = makePicture(options_.pixelFormat, std::int32_t(options_.videoFormat.width),
                                   std::int32_t(options_.videoFormat.height));
  std::int64_t timestampUs = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping wins over credits, so those left unspent are dropped.
    wake_.wait(lock, [&] { return stopped_ || credits_ > 0; });
    if (stopped_) return;
    --credits_;
    // This copy keeps the sink alive through the unlocked push, during which the test can still
    // read isPushing() or grant credits.
    const auto sink = sink_;
    pushing_ = true;
    lock.unlock();
    if (sink) sink->pushVideo(picture, timestampUs);
    timestampUs += frameIntervalUs;
    lock.lock();
    pushing_ = false;
    ++pushed_;
  }
}

}  // namespace quva::testing
