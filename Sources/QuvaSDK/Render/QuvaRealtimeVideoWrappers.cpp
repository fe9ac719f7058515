/*
 * Turns plain values into live video views: one call builds a view and applies the settings,
 * another pushes every field onto an existing view, and the last takes the tracks away. No field
 * is compared here, so an update with unchanged values still calls every setter.
 */
#include "QuvaSDK/Render/QuvaRealtimeVideoWrappers.h"

namespace quva {

std::shared_ptr<KitRealtimeVideoView> QuvaRealtimeVideo::make(const VideoViewRuntime& runtime) const {
  // The runtime's sleeper and clock default to null and are dereferenced here, so both must be set
  // beforehand.
  auto view = KitRealtimeVideoView::make(runtime.mainExecutor, *runtime.sleeper, *runtime.clock, track,
                                         videoContentMode, true);
  view->setInteractionEnabled(isInteractionEnabled);
  view->setMirrored(isMirrored);
  view->setTrajectoryRenderer(trajectoryRenderer);
  return view;
}

void QuvaRealtimeVideo::update(KitRealtimeVideoView& view) const {
  view.setVideoContentMode(videoContentMode);
  view.setInteractionEnabled(isInteractionEnabled);
  view.setMirrored(isMirrored);
  view.setTrajectoryRenderer(trajectoryRenderer);
  view.setTrack(track);
}

void QuvaRealtimeVideo::dismantle(KitRealtimeVideoView& view) const { view.setTrack(nullptr); }

std::shared_ptr<QuvaRealtimeDualVideoView> QuvaRealtimeDualVideo::make(const VideoViewRuntime& runtime) const {
  // The dual view keeps a reference to the clock for its fades, so the clock must outlive it.
  auto view = QuvaRealtimeDualVideoView::make(runtime.mainExecutor, *runtime.sleeper, *runtime.clock, localTrack,
                                              remoteTrack, videoContentMode, remoteVideoFadeInDuration,
                                              isInteractionEnabled);
  view->setMirrored(isMirrored);
  view->setTrajectoryRenderer(trajectoryRenderer);
  return view;
}

void QuvaRealtimeDualVideo::update(QuvaRealtimeDualVideoView& view) const {
  view.setVideoContentMode(videoContentMode);
  // Set ahead of the remote track, so a track attached below fades in with the new duration.
  view.remoteVideoFadeInDuration = remoteVideoFadeInDuration;
  view.setInteractionEnabled(isInteractionEnabled);
  view.setMirrored(isMirrored);
  view.setTrajectoryRenderer(trajectoryRenderer);
  view.setLocalTrack(localTrack);
  // An unchanged remote track returns early in the setter, so repeated updates do not hide the
  // video.
  view.setRemoteTrack(remoteTrack);
}

void QuvaRealtimeDualVideo::dismantle(QuvaRealtimeDualVideoView& view) const {
  view.setLocalTrack(nullptr);
  view.setRemoteTrack(nullptr);
}

}  // namespace quva
