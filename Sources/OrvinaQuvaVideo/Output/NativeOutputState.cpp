/*
 * Passes each received frame to the virtual camera and to the frame bridge, provided its lease
 * matches the running session. Session, mute and camera state share lock_, and reports are queued
 * under it but written by flushReports() after it is released. A timer task calls
 * checkFreshness(), which stops the camera stream when frames cease to arrive; the next frame
 * makes the session ready again. start(), stop() and setMuted() also advance the revision of the
 * frame output once their state change is complete.
 */
#include "OrvinaQuvaVideo/Output/NativeOutputState.h"

#include "OrvinaQuvaVideo/Output/MediaFailure.h"

#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace orvina::video {

namespace {

double uptimeMs(const platform::Clock& clock) {
  return std::chrono::duration<double, std::milli>(clock.now().time_since_epoch()).count();
}

double wallMs(const platform::Clock& clock) {
  return std::chrono::duration<double, std::milli>(clock.wallNow().time_since_epoch()).count();
}

// Holds only a weak reference while sleeping, so the timer does not keep the state alive, and ends
// at the first wake-up after the state is gone. The sleeper is held by reference and must outlive
// the task.
boost::asio::awaitable<void> runFreshness(std::weak_ptr<NativeOutputState> weak, platform::Sleeper& sleeper) {
  for (;;) {
    co_await sleeper.sleepFor(NativeOutputState::kFreshnessInterval);
    auto state = weak.lock();
    if (!state) co_return;
    state->checkFreshness();
  }
}

}  // namespace

std::shared_ptr<NativeOutputState> NativeOutputState::make(Dependencies dependencies) {
  std::shared_ptr<NativeOutputState> state(new NativeOutputState(std::move(dependencies)));
  // Spawned here and not in the constructor, because the task needs a weak pointer and that
  // requires the shared owner to exist.
  state->timer_ = platform::Task<void>::spawn(state->freshnessQueue_, runFreshness(state, state->sleeper_));
  return state;
}

NativeOutputState::NativeOutputState(Dependencies dependencies)
    : output_(dependencies.output),
      frames_(dependencies.frames),
      clock_(dependencies.clock),
      sleeper_(dependencies.sleeper),
      freshnessQueue_(std::move(dependencies.freshnessQueue)),
      makeCamera_(std::move(dependencies.makeCamera)) {}

// Taking the new lease makes receive() and analysis() ignore callers that still hold an older one.
// Frame numbers restart, so the first frame of a session is number 1.
void NativeOutputState::start(std::string sessionID, std::int64_t generation, std::uint64_t lease) {
  {
    std::lock_guard guard(lock_);
    sessionID_ = std::move(sessionID);
    generation_ = generation;
    lease_ = lease;
    frameID_ = 0;
    active_ = true;
    muted_ = false;
    ready_ = false;
    lastReceivedAt_ = 0;
  }
  frames_.incrementRevision();
}

bool NativeOutputState::stop(std::optional<std::uint64_t> lease) {
  {
    std::lock_guard guard(lock_);
    // A caller that names a lease can stop only its own session: stop(7) while lease 8 is active
    // returns false and changes nothing. Without a lease the stop is unconditional.
    if (lease && !(active_ && lease_ == *lease)) return false;
    active_ = false;
    ready_ = false;
    lastReceivedAt_ = 0;
    dropCamera();
  }
  frames_.incrementRevision();
  return true;
}

void NativeOutputState::setMuted(bool muted) {
  {
    std::lock_guard guard(lock_);
    muted_ = muted;
    privacyImage_.reset();
    // Unmuting needs no counterpart, since the next send() starts the stream again.
    if (muted) clearCamera();
  }
  frames_.incrementRevision();
}

void NativeOutputState::configure(bool systemEnabled, bool bridgeEnabled, bool diagnosticEnabled) {
  std::exception_ptr failure;
  {
    std::lock_guard guard(lock_);
    // Both flags are stored before the camera is made, so they apply even when this call throws.
    // camera_ then stays null, and a later call with systemEnabled tries again.
    bridgeEnabled_ = bridgeEnabled;
    diagnosticEnabled_ = diagnosticEnabled;
    if (!systemEnabled) {
      dropCamera();
    } else if (!camera_) {
      try {
        camera_ = makeCamera_ ? makeCamera_() : nullptr;
        if (!camera_) throw MediaFailure(media_failure::kNotRegistered);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void NativeOutputState::receive(const platform::PixelBuffer& frame, std::uint64_t lease) {
  // The times are read before the lock is taken, so the wait for it can be measured and counts
  // towards the frame's age at the camera. Freshness uses now(), while receivedAtMs uses the wall
  // clock.
  const auto hostTime = clock_.now();
  const double entry = uptimeMs(clock_);
  const double now = wallMs(clock_);
  {
    std::lock_guard guard(lock_);
    if (!active_ || lease_ != lease) return;
    // The frame waited too long for the lock: a newer one is on its way.
    if (uptimeMs(clock_) - entry > kLockWaitLimitMs) return;
    lastReceivedAt_ = entry;
    ++frameID_;
    // True for the first frame after start() and for the first one after a stale period, so each
    // of these gives one "result-ready".
    if (!ready_) {
      ready_ = true;
      queueReport("result-ready", sessionFields());
    }
    if (now - healthAt_ >= kHealthIntervalMs) {
      healthAt_ = now;
      auto fields = sessionFields();
      fields["receivedAtMs"] = now;
      fields["receivedWidth"] = frame.width();
      fields["receivedHeight"] = frame.height();
      queueReport("source-health", std::move(fields));
    }
    // A false result from send() means a dropped frame and is ignored. An exception removes the
    // camera until configure() makes another, but the bridge below still gets this frame.
    if (!muted_ && camera_) {
      try {
        camera_->send(frame, hostTime);
      } catch (const std::exception&) {
        queueReport("system-camera-error", sessionFields());
        dropCamera();
      }
    }
    if (bridgeEnabled_) {
      std::optional<platform::PixelBuffer> sent;
      if (muted_) {
        // The privacy image is kept between frames and rendered again only when the size changes
        // or setMuted() has cleared it.
        if (!privacyImage_ || privacyImage_->width() != frame.width() || privacyImage_->height() != frame.height()) {
          privacyImage_.reset();
          try {
            if (!privacyRenderer_ || privacyRenderer_->width() != frame.width() ||
                privacyRenderer_->height() != frame.height())
              privacyRenderer_.emplace(frame.width(), frame.height());
            privacyImage_ = privacyRenderer_->render(std::nullopt, true);
          } catch (const std::exception&) {
            // With the image still empty, nothing is sent for this frame, so the real picture does
            // not replace it while muted. The next frame builds a new renderer.
            privacyRenderer_.reset();
          }
        }
        sent = privacyImage_;
      } else {
        sent = frame;
      }
      if (sent) {
        json::OrderedJson header{{"sessionId", sessionID_}, {"generation", generation_}, {"kind", "remote"},
                                 {"frameId", frameID_},     {"receivedAtMs", now},       {"cameraMuted", muted_}};
        frames_.send(*sent, std::move(header), std::nullopt);
      }
    }
  }
  // Called after the block ends because flushReports() takes lock_ itself.
  flushReports();
}

// Sends analysis input for diagnostics, limited by the time the caller passes in; that parameter
// hides the helper function of the same name. The header carries the number of the latest received
// frame, which is not advanced here.
void NativeOutputState::analysis(const platform::PixelBuffer& frame, double wallMs, std::uint64_t lease) {
  std::lock_guard guard(lock_);
  if (!active_ || lease_ != lease || muted_ || !diagnosticEnabled_) return;
  if (wallMs - inputAt_ < kInputIntervalMs) return;
  inputAt_ = wallMs;
  json::OrderedJson header{{"kind", "input"}, {"sessionId", sessionID_}, {"generation", generation_},
                           {"frameId", frameID_}, {"receivedAtMs", wallMs}};
  frames_.send(frame, std::move(header), kInputMaximumEdge);
}

void NativeOutputState::checkFreshness() {
  {
    std::lock_guard guard(lock_);
    if (!active_ || !ready_ || lastReceivedAt_ <= 0) return;
    if (uptimeMs(clock_) - lastReceivedAt_ <= kStaleAfterMs) return;
    // Clearing this makes later timer runs return early, so one gap gives one "result-stale". The
    // camera is only cleared, ready for the next frame.
    ready_ = false;
    clearCamera();
    queueReport("result-stale", sessionFields());
  }
  flushReports();
}

std::int64_t NativeOutputState::frameID() const {
  std::lock_guard guard(lock_);
  return frameID_;
}

bool NativeOutputState::cameraEnabled() const {
  std::lock_guard guard(lock_);
  return camera_ != nullptr;
}

json::Json NativeOutputState::sessionFields() const {
  return json::Json{{"sessionId", sessionID_}, {"generation", generation_}};
}

// The caller holds lock_. When the queue is full the new report is counted and discarded, and the
// older ones keep their places.
void NativeOutputState::queueReport(std::string type, json::Json fields) {
  if (reports_.size() >= kMaximumQueuedReports) {
    ++droppedReports_;
    return;
  }
  reports_.push_back({std::move(type), std::move(fields)});
}

void NativeOutputState::clearCamera() {
  if (!camera_) return;
  try {
    camera_->clear();
  } catch (const std::exception&) {
    // A writer that cannot stop its stream is still usable, and closed when dropped.
  }
}

// The caller holds lock_. clearCamera() swallows standard exceptions, so a stream that fails to
// stop still reaches close().
void NativeOutputState::dropCamera() {
  if (!camera_) return;
  clearCamera();
  camera_->close();
  camera_.reset();
}

// Must be called without lock_. Holding writing_ throughout keeps the reports in order, while
// lock_ is taken just to pop one, so a slow report() does not hold up incoming frames. A caller
// that finds another writer at work leaves at once.
void NativeOutputState::flushReports() {
  for (;;) {
    {
      std::unique_lock writer(writing_, std::try_to_lock);
      // Whoever holds the writer also writes what this caller queued.
      if (!writer.owns_lock()) return;
      for (;;) {
        Report next;
        {
          std::lock_guard guard(lock_);
          if (reports_.empty()) break;
          next = std::move(reports_.front());
          reports_.pop_front();
        }
        output_.report(next.type, std::move(next.fields));
      }
    }
    // A report queued between the last pop and the release above would wait for the next frame.
    std::lock_guard guard(lock_);
    if (reports_.empty()) return;
  }
}

}  // namespace orvina::video
