/*
 * Hands out one engine lease at a time and queues further callers. acquire either creates the
 * lease at once or parks on a Request; releasing the active lease destroys the engine and lets
 * fulfillNextRequest serve the queue from its front. Cancellation is checked before and after the
 * wait, so that a lease handed to a cancelled caller goes back instead of blocking the queue.
 */
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Foundation/RTC/AgoraRtcPlatform.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::isCancellation;
using orvina::platform::throwCancelled;

namespace {

// Read synchronously from the state the coroutine fetched once: after a cancellation, awaiting
// anything further would itself throw the cancellation error and skip the clean-up that follows.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

RtcEngineManager::RtcEngineManager(std::string appID, MakeEngine makeEngine, DestroyEngine destroyEngine)
    : appID_(std::move(appID)), makeEngine_(std::move(makeEngine)), destroyEngine_(std::move(destroyEngine)) {}

std::shared_ptr<RtcEngineManager> RtcEngineManager::make(std::string appID, std::shared_ptr<RtcEngineProvider> provider,
                                                         RtcRuntime runtime) {
  return std::make_shared<RtcEngineManager>(
      std::move(appID),
      [provider, runtime](const std::string& id) -> std::shared_ptr<RtcPlatform> {
        return AgoraRtcPlatform::create(id, *provider, runtime);
      },
      [provider] { provider->destroySharedEngine(); });
}

std::shared_ptr<const RtcEngineLease> RtcEngineManager::createLease() {
  const auto appID = orvina::text::trimmed(appID_);
  if (appID.empty()) throw QuvaError(QuvaErrorCode::rtcError, "RTC App ID cannot be empty");
  auto engine = makeEngine_(appID);
  if (!engine) throw QuvaError(QuvaErrorCode::rtcError, "Failed to create RTC Engine");
  return std::make_shared<const RtcEngineLease>(
      RtcEngineLease{std::move(engine), orvina::text::randomUuid(orvina::text::UuidCase::upper)});
}

asio::awaitable<std::shared_ptr<const RtcEngineLease>> RtcEngineManager::acquire() {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (isCancelled(cancellation)) throwCancelled();
  std::shared_ptr<const RtcEngineLease> lease;
  std::shared_ptr<Request> request;
  {
    std::lock_guard guard(lock_);
    // The check, the creation and the assignment share one hold of the lock, so two callers cannot
    // both find the engine free. If createLease throws, activeLease_ stays empty and a later call
    // can try again.
    if (!activeLease_ && requests_.empty()) {
      lease = createLease();
      activeLease_ = lease;
    } else {
      request = std::make_shared<Request>();
      requests_.push_back(request);
    }
  }
  if (request) {
    try {
      lease = co_await request->result.wait();
    } catch (...) {
      if (isCancellation(std::current_exception())) withdraw(request);
      throw;
    }
  }
  // Cancellation may arrive after the lease was made or granted, without the wait throwing; the
  // lease is then given back before the error leaves.
  if (isCancelled(cancellation)) {
    {
      std::lock_guard guard(lock_);
      releaseActiveLease(lease);
    }
    throwCancelled();
  }
  co_return lease;
}

void RtcEngineManager::withdraw(const std::shared_ptr<Request>& request) {
  std::lock_guard guard(lock_);
  const auto waiting = std::find(requests_.begin(), requests_.end(), request);
  if (waiting != requests_.end()) {
    requests_.erase(waiting);
  } else if (request->granted) {
    // No longer queued means already served. If creation failed for this request, granted is null
    // and there is nothing to return.
    releaseActiveLease(request->granted);
  }
}

void RtcEngineManager::release(const std::shared_ptr<const RtcEngineLease>& lease) {
  std::lock_guard guard(lock_);
  // Compared by id, so releasing an old lease a second time cannot destroy the engine of the next
  // holder.
  if (!lease || !activeLease_ || activeLease_->id != lease->id) return;
  releaseActiveLease(lease);
}

void RtcEngineManager::releaseActiveLease(const std::shared_ptr<const RtcEngineLease>& lease) {
  if (activeLease_ && (!lease || activeLease_->id != lease->id)) return;
  // The order matters: fulfillNextRequest serves only while no lease is active, and destroying
  // after it would take down the engine just made for the next waiter.
  activeLease_.reset();
  destroyEngine_();
  fulfillNextRequest();
}

void RtcEngineManager::fulfillNextRequest() {
  while (!activeLease_ && !requests_.empty()) {
    const auto request = requests_.front();
    requests_.pop_front();
    try {
      auto lease = createLease();
      activeLease_ = lease;
      request->granted = lease;
      request->result.set(std::move(lease));
    } catch (...) {
      // A failed creation leaves activeLease_ empty, so the loop goes on: with three waiters and
      // one failure, the first gets the error, the second the lease, and the third stays queued.
      request->result.fail(std::current_exception());
    }
  }
}

bool RtcEngineManager::isLent() const {
  std::lock_guard guard(lock_);
  return activeLease_ != nullptr;
}

std::size_t RtcEngineManager::waiterCount() const {
  std::lock_guard guard(lock_);
  return requests_.size();
}

}  // namespace quva
