/*
 * Shows the RTC engine's own camera preview inside a canvas placed in the SDK's view. Attaching
 * stores the view, mode and canvas that each later update reads to bind the preview again.
 * Detaching undoes this for the attached view alone.
 */
#include "QuvaSDK/Render/RtcCameraPreviewPresenter.h"

#include "QuvaSDK/Foundation/Logging/RenderingFailureLog.h"
#include "QuvaSDK/Foundation/RTC/RenderLogTitles.h"

namespace quva {

void RtcCameraPreviewPresenter::attach(const std::shared_ptr<QuvaRealtimeVideoView>& target, VideoContentMode mode) {
  view = target;
  contentMode = mode;
  if (!target->nativeVideoPreview()) {
    target->clearDecodedVideoPreview();
    target->placeNativeVideoPreview();
  }
  canvasView = target->nativeVideoPreview();
  // The handler is stored in the view, so it holds the presenter weakly. A failure here is logged,
  // while the direct update below throws to the caller of attach.
  target->setNativePreviewUpdateHandler([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    try {
      self->update();
    } catch (const std::exception& error) {
      logRenderingFailure(render_log::kUpdateNativePreviewFailed, error);
    }
  });
  update();
}

void RtcCameraPreviewPresenter::update() {
  const auto target = view.lock();
  const auto canvas = canvasView.lock();
  if (!target || !canvas) return;
  // Either flag mirrors the preview; two set flags do not cancel each other out.
  rtcManager->attachCameraPreview(canvas, contentMode, sourceMirrored || target->isMirrored());
}

void RtcCameraPreviewPresenter::detach(const std::shared_ptr<QuvaRealtimeVideoView>& target) {
  if (view.lock() != target) return;
  // Unbind first: the canvas is held weakly here and may be gone once the view clears it.
  if (const auto canvas = canvasView.lock()) rtcManager->detachCameraPreview(canvas);
  target->clearNativeVideoPreview();
  view.reset();
  canvasView.reset();
}

}  // namespace quva
