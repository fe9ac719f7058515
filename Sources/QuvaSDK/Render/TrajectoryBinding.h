#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Render/TrajectoryOverlay.h"
#include "QuvaSDK/Service/Realtime/InteractionFrame.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace quva {

// Links one remote track's interaction listener to the one overlay that currently shows the track.
// The render controller enables and disables it; a view attaches its overlay; the overlay submits
// sampled frames, which reach the listener only while the binding is valid and enabled and the
// overlay is still the bound one. Every enable change, attach to a new overlay and detach bumps a
// revision, so a frame sampled before such a change is dropped. Once invalidated it never attaches or
// forwards again.
//
// Main thread only (`mainExecutor`). Holds the overlay weakly. Each accepted submission is a task of
// its own on the main thread, owned by the binding: destroying the binding cancels the ones left.
class TrajectoryBinding : public std::enable_shared_from_this<TrajectoryBinding> {
 public:
  // Thread-safe; may hop elsewhere.
  using Listener = std::function<boost::asio::awaitable<void>(InteractionFrame)>;

  TrajectoryBinding(orvina::platform::Executor mainExecutor, Listener listener, RealtimeSize resolvedMediaSize);

  void update(bool enabled);
  void attach(const std::shared_ptr<TrajectoryOverlay>& overlay);
  void detach(const std::shared_ptr<TrajectoryOverlay>& overlay);
  void submit(InteractionFrame frame, const std::shared_ptr<TrajectoryOverlay>& from);
  void invalidate();

  RealtimeSize resolvedMediaSize() const { return resolvedMediaSize_; }
  bool isValid() const { return valid_; }
  bool isEnabled() const { return enabled_; }
  std::uint64_t revision() const { return revision_; }
  std::shared_ptr<TrajectoryOverlay> overlay() const { return overlay_.lock(); }

 private:
  static boost::asio::awaitable<void> deliver(std::weak_ptr<TrajectoryBinding> weakBinding,
                                              std::weak_ptr<TrajectoryOverlay> weakOverlay, std::uint64_t revision,
                                              InteractionFrame frame);
  static void release(TrajectoryOverlay& overlay);
  static void clearMediaSize(TrajectoryOverlay& overlay);

  const orvina::platform::Executor mainExecutor_;
  const Listener listener_;
  const RealtimeSize resolvedMediaSize_;
  std::weak_ptr<TrajectoryOverlay> overlay_;
  bool valid_ = true;
  bool enabled_ = false;
  std::uint64_t revision_ = 0;
  std::vector<orvina::platform::Task<void>> submissions_;
};

// The process-wide table from a remote track to its trajectory binding. Keyed by the track's instance
// id, which is never reused. Main thread only.
class TrajectoryRegistry {
 public:
  static TrajectoryRegistry& shared();

  // Unregisters the track first, then stores the binding.
  void registerBinding(const RealtimeVideoTrack& track, std::shared_ptr<TrajectoryBinding> binding);
  // Removes the track's binding, then invalidates it; nothing without one.
  void unregister(const RealtimeVideoTrack& track);
  std::shared_ptr<TrajectoryBinding> binding(const RealtimeVideoTrack& track) const;

 private:
  std::map<std::uint64_t, std::shared_ptr<TrajectoryBinding>> bindings_;
};

}  // namespace quva
