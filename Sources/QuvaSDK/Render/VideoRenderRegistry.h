#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quva {

// How a view shows one track: the producer's attach and detach code, and the one view attached
// through it. A view calls attach() when it starts showing the track and detach() when it lets go;
// attaching a second view detaches the first. Main thread only; the handlers may throw QuvaError.
class VideoRenderBinding {
 public:
  using AttachHandler = std::function<void(const std::shared_ptr<RtcVideoView>&, VideoContentMode)>;
  using DetachHandler = std::function<void(const std::shared_ptr<RtcVideoView>&)>;

  VideoRenderBinding(AttachHandler attachHandler, DetachHandler detachHandler)
      : attachHandler_(std::move(attachHandler)), detachHandler_(std::move(detachHandler)) {}

  // A failing handler ends the attach without recording the view.
  void attach(const std::shared_ptr<RtcVideoView>& view, VideoContentMode contentMode);
  // Only for the attached view; a failing handler leaves it attached.
  void detach(const std::shared_ptr<RtcVideoView>& view);

  std::shared_ptr<RtcVideoView> attachedView() const { return attachedView_.lock(); }

 private:
  const AttachHandler attachHandler_;
  const DetachHandler detachHandler_;
  std::weak_ptr<RtcVideoView> attachedView_;
};

// The table from a track to its binding, filled by the producers of tracks and read by views when
// they attach. Keyed by the track's instance id, which is never reused, so a binding can never
// reach a later track that happens to live at the same address. Main thread only.
class VideoRenderRegistry {
 public:
  // The process-wide table.
  static VideoRenderRegistry& shared();

  // Replaces an earlier binding of the same track.
  void registerBinding(const RealtimeVideoTrack& track, std::shared_ptr<VideoRenderBinding> binding);
  void unregister(const RealtimeVideoTrack& track);
  std::shared_ptr<VideoRenderBinding> binding(const RealtimeVideoTrack& track) const;

 private:
  std::map<std::uint64_t, std::shared_ptr<VideoRenderBinding>> bindings_;
};

}  // namespace quva
