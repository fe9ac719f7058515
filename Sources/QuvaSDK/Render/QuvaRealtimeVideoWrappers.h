#pragma once

#include "QuvaSDK/Render/KitRealtimeVideoView.h"
#include "QuvaSDK/Render/QuvaRealtimeDualVideoView.h"

#include <memory>

namespace quva {

// What a host UI needs to make, update and dismantle the SDK's video views from plain values. The
// main executor, sleeper and clock run the views' timers and animations. Main thread only.
struct VideoViewRuntime {
  orvina::platform::Executor mainExecutor;
  orvina::platform::Sleeper* sleeper = nullptr;
  const orvina::platform::Clock* clock = nullptr;
};

// One track in one video view.
struct QuvaRealtimeVideo {
  std::shared_ptr<RealtimeVideoTrack> track;
  VideoContentMode videoContentMode = VideoContentMode::fill;
  bool isInteractionEnabled = true;
  bool isMirrored = false;
  std::shared_ptr<TrajectoryEffectRendering> trajectoryRenderer;

  std::shared_ptr<KitRealtimeVideoView> make(const VideoViewRuntime& runtime) const;
  // Settings first, the track last, so that the track attaches with them.
  void update(KitRealtimeVideoView& view) const;
  void dismantle(KitRealtimeVideoView& view) const;
};

// The local and remote tracks in one dual view.
struct QuvaRealtimeDualVideo {
  std::shared_ptr<RealtimeVideoTrack> localTrack;
  std::shared_ptr<RealtimeVideoTrack> remoteTrack;
  VideoContentMode videoContentMode = VideoContentMode::fill;
  double remoteVideoFadeInDuration = 0.3;
  bool isInteractionEnabled = true;
  bool isMirrored = false;
  std::shared_ptr<TrajectoryEffectRendering> trajectoryRenderer;

  std::shared_ptr<QuvaRealtimeDualVideoView> make(const VideoViewRuntime& runtime) const;
  void update(QuvaRealtimeDualVideoView& view) const;
  // Both tracks taken away: the remote view ends hidden.
  void dismantle(QuvaRealtimeDualVideoView& view) const;
};

}  // namespace quva
