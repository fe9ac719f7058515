/*
 * Carries sampled drag points from the overlay showing a remote track to that track's listener,
 * and keeps the table that finds a track's binding. A submitted frame is checked twice: when it is
 * accepted, and again in its own task just before delivery. The revision ties the two checks
 * together, so a frame queued before a change of state or overlay is dropped even if the binding
 * is enabled again by then. Invalidation is final and leaves the overlay unlinked.
 */
#include "QuvaSDK/Render/TrajectoryBinding.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::Task;

TrajectoryBinding::TrajectoryBinding(orvina::platform::Executor mainExecutor, Listener listener,
                                     RealtimeSize resolvedMediaSize)
    : mainExecutor_(std::move(mainExecutor)), listener_(std::move(listener)), resolvedMediaSize_(resolvedMediaSize) {}

void TrajectoryBinding::release(TrajectoryOverlay& overlay) {
  overlay.cancelInteraction();
  overlay.setBinding(nullptr);
  overlay.setEnabled(false);
}

void TrajectoryBinding::clearMediaSize(TrajectoryOverlay& overlay) {
  if (!overlay.resolvedMediaSize()) return;
  overlay.cancelInteraction();
  overlay.setResolvedMediaSize(std::nullopt);
}

void TrajectoryBinding::update(bool enabled) {
  // Bumped even when the value stays the same. A frame queued at revision 4 is dropped after a
  // disable (5) and an enable (6), although the binding is enabled again.
  ++revision_;
  enabled_ = enabled;
  if (const auto overlay = overlay_.lock()) {
    overlay->cancelInteraction();
    overlay->setBinding(shared_from_this());
    overlay->setEnabled(enabled && valid_);
  }
}

void TrajectoryBinding::attach(const std::shared_ptr<TrajectoryOverlay>& overlay) {
  if (!valid_ || !overlay) return;
  const auto bound = overlay_.lock();
  // Attaching the bound overlay again keeps the revision, so its queued frames still count; a drag
  // in progress ends either way.
  if (bound != overlay) {
    ++revision_;
    if (bound) release(*bound);
    overlay_ = overlay;
  }
  if (overlay->resolvedMediaSize() != resolvedMediaSize_) {
    overlay->cancelInteraction();
    overlay->setResolvedMediaSize(resolvedMediaSize_);
  }
  overlay->cancelInteraction();
  overlay->setBinding(shared_from_this());
  overlay->setEnabled(enabled_);
}

void TrajectoryBinding::detach(const std::shared_ptr<TrajectoryOverlay>& overlay) {
  const auto bound = overlay_.lock();
  if (!bound || bound != overlay) return;
  ++revision_;
  overlay_.reset();
  release(*bound);
  clearMediaSize(*bound);
}

void TrajectoryBinding::submit(InteractionFrame frame, const std::shared_ptr<TrajectoryOverlay>& from) {
  if (!valid_ || !enabled_ || !from || overlay_.lock() != from) return;
  // Finished tasks are dropped here, so the list does not grow with each sample of a long drag.
  std::erase_if(submissions_, [](const Task<void>& task) { return task.done(); });
  // The task gets weak links and the current revision; a strong link would let a task keep alive
  // the binding that owns it.
  submissions_.push_back(Task<void>::spawn(mainExecutor_, deliver(weak_from_this(), from, revision_, std::move(frame))));
}

asio::awaitable<void> TrajectoryBinding::deliver(std::weak_ptr<TrajectoryBinding> weakBinding,
                                                 std::weak_ptr<TrajectoryOverlay> weakOverlay, std::uint64_t revision,
                                                 InteractionFrame frame) {
  // Spawned from the main thread, a task starts at once: yield first, so that what the caller does
  // next (a disable, a detach) is seen by the checks below.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Listener listener;
  {
    const auto binding = weakBinding.lock();
    const auto overlay = weakOverlay.lock();
    if (!binding || !overlay || !binding->valid_ || !binding->enabled_ || binding->revision_ != revision ||
        binding->overlay_.lock() != overlay) {
      co_return;
    }
    // The copy lives in this coroutine until delivery ends, so whatever the callable captured
    // outlasts the binding.
    listener = binding->listener_;
  }
  // Neither is held while the listener runs: it may outlive both.
  if (!listener) co_return;
  auto delivery = listener(std::move(frame));
  co_await std::move(delivery);
}

void TrajectoryBinding::invalidate() {
  valid_ = false;
  // Runs before the release below because it links the overlay to this binding again; in the other
  // order the overlay would stay linked.
  update(false);
  if (const auto overlay = overlay_.lock()) {
    release(*overlay);
    clearMediaSize(*overlay);
  }
  overlay_.reset();
}

TrajectoryRegistry& TrajectoryRegistry::shared() {
  static TrajectoryRegistry registry;
  return registry;
}

void TrajectoryRegistry::registerBinding(const RealtimeVideoTrack& track, std::shared_ptr<TrajectoryBinding> binding) {
  // Needed first: emplace keeps an existing entry, so the new binding would otherwise be
  // discarded.
  unregister(track);
  bindings_.emplace(track.instanceID(), std::move(binding));
}

void TrajectoryRegistry::unregister(const RealtimeVideoTrack& track) {
  const auto it = bindings_.find(track.instanceID());
  if (it == bindings_.end()) return;
  // Taken out before the erase, so the binding outlives its entry and a lookup during invalidation
  // no longer finds it.
  const auto binding = std::move(it->second);
  bindings_.erase(it);
  binding->invalidate();
}

std::shared_ptr<TrajectoryBinding> TrajectoryRegistry::binding(const RealtimeVideoTrack& track) const {
  const auto it = bindings_.find(track.instanceID());
  return it == bindings_.end() ? nullptr : it->second;
}

}  // namespace quva
