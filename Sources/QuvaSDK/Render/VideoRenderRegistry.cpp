/*
 * Hands each track's rendering over between views. A view looks up the binding under the track's
 * instance id and attaches through it; the binding then runs the producer's handlers and remembers
 * the view weakly, so it never keeps a view alive.
 */
#include "QuvaSDK/Render/VideoRenderRegistry.h"

namespace quva {

void VideoRenderBinding::attach(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode) {
  // A view that has already been destroyed locks to null, so no detach handler runs for it.
  // Attaching the current view again skips the detach and just runs the attach handler with the
  // new content mode.
  if (const auto previous = attachedView_.lock(); previous && previous != view) {
    detachHandler_(previous);
    attachedView_.reset();
  }
  attachHandler_(view, contentMode);
  attachedView_ = view;
}

void VideoRenderBinding::detach(const std::shared_ptr<RtcVideoView>& view) {
  const auto current = attachedView_.lock();
  if (!current || current != view) return;
  detachHandler_(view);
  attachedView_.reset();
}

VideoRenderRegistry& VideoRenderRegistry::shared() {
  static VideoRenderRegistry registry;
  return registry;
}

void VideoRenderRegistry::registerBinding(const RealtimeVideoTrack& track, std::shared_ptr<VideoRenderBinding> binding) {
  bindings_.insert_or_assign(track.instanceID(), std::move(binding));
}

void VideoRenderRegistry::unregister(const RealtimeVideoTrack& track) { bindings_.erase(track.instanceID()); }

std::shared_ptr<VideoRenderBinding> VideoRenderRegistry::binding(const RealtimeVideoTrack& track) const {
  const auto it = bindings_.find(track.instanceID());
  return it == bindings_.end() ? nullptr : it->second;
}

}  // namespace quva
