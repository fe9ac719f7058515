/*
 * Turns the engine's camera callbacks into at most one ready call and one failure call per
 * session. A callback checks and sets the session's flags under lock_, then posts a job to queue_.
 * The job locks again, copies the callable if its session is still current, and calls it after
 * unlocking, so a callable may itself begin or end a session.
 */
#include "QuvaSDK/Foundation/RTC/RtcCameraEventSink.h"

#include "QuvaSDK/Foundation/RTC/RtcErrorMessages.h"

#include <boost/asio/post.hpp>

#include <string>

namespace quva {

std::shared_ptr<RtcCameraEventSink> RtcCameraEventSink::create(orvina::platform::Executor executor) {
  return std::shared_ptr<RtcCameraEventSink>(new RtcCameraEventSink(std::move(executor)));
}

RtcCameraEventSink::RtcCameraEventSink(orvina::platform::Executor executor)
    : queue_(boost::asio::make_strand(std::move(executor))) {}

void RtcCameraEventSink::beginSession(Ready ready, Failure failure) {
  std::lock_guard guard(lock_);
  session_ = Session{.id = nextSessionId_++, .ready = std::move(ready), .failure = std::move(failure)};
}

void RtcCameraEventSink::endSession() {
  std::lock_guard guard(lock_);
  session_.reset();
}

void RtcCameraEventSink::reportFailure(const QuvaError& error) {
  std::uint64_t sessionId = 0;
  {
    std::lock_guard guard(lock_);
    if (!session_ || session_->didFail) return;
    // Set before posting, so a second failure stops at the check above, and a ready job still
    // waiting in the queue is dropped when it runs.
    session_->didFail = true;
    sessionId = session_->id;
  }
  boost::asio::post(queue_, [weak = weak_from_this(), sessionId, error] {
    const auto self = weak.lock();
    if (!self) return;
    Failure failure;
    {
      std::lock_guard guard(self->lock_);
      // If session 1 fails and session 2 begins before this job runs, the ids differ and session 2
      // is not told of the old failure.
      if (!self->session_ || self->session_->id != sessionId) return;
      failure = self->session_->failure;
    }
    if (failure) failure(error);
  });
}

void RtcCameraEventSink::deliverReady(std::uint64_t sessionId) {
  // The caller holds lock_, which is not recursive. Posting never runs the job inside this call,
  // so the job can take the lock itself.
  boost::asio::post(queue_, [weak = weak_from_this(), sessionId] {
    const auto self = weak.lock();
    if (!self) return;
    Ready ready;
    {
      std::lock_guard guard(self->lock_);
      if (!self->session_ || self->session_->id != sessionId || self->session_->didFail) return;
      ready = self->session_->ready;
    }
    if (ready) ready();
  });
}

void RtcCameraEventSink::onFirstLocalVideoFrame(int width, int height, int, RtcVideoSourceType sourceType) {
  if (sourceType != RtcVideoSourceType::cameraPrimary || width <= 0 || height <= 0) return;
  std::lock_guard guard(lock_);
  if (!session_ || session_->didDisplay || session_->didFail) return;
  session_->didDisplay = true;
  // A capturing or encoding state may have announced readiness already; the first frame then only
  // marks the session as displayed.
  const bool wasReady = session_->didBecomeReady;
  session_->didBecomeReady = true;
  if (!wasReady) deliverReady(session_->id);
}

void RtcCameraEventSink::onLocalVideoStateChanged(RtcLocalVideoStreamState state, int reason,
                                                  RtcVideoSourceType sourceType) {
  if (sourceType != RtcVideoSourceType::cameraPrimary) return;
  switch (state) {
    case RtcLocalVideoStreamState::capturing:
    case RtcLocalVideoStreamState::encoding: {
      std::lock_guard guard(lock_);
      if (!session_ || session_->didBecomeReady || session_->didFail) return;
      session_->didBecomeReady = true;
      deliverReady(session_->id);
      return;
    }
    case RtcLocalVideoStreamState::failed:
      reportFailure(QuvaError(QuvaErrorCode::mediaError, std::string(rtc_messages::kCameraCaptureFailedPrefix) +
                                                             std::to_string(reason) + ")"));
      return;
    default:
      return;
  }
}

}  // namespace quva
