#include "QuvaSDK/Render/RenderLogTitles.h"
#include "QuvaSDK/Render/RtcCameraPreviewPresenter.h"

namespace quva {

namespace {

// The engine draws into this; it has no content of its own.
class NativePreviewCanvas final : public RtcVideoView {};

}  // namespace

void RtcCameraPreviewPresenter::attach(const std::shared_ptr<QuvaRealtimeVideoView>& target, VideoContentMode mode) {
  view = target;
  contentMode = mode;
  if (!target->nativeVideoPreview) {
    target->clearDecodedVideoPreview();
    target->nativeVideoPreview = std::make_shared<NativePreviewCanvas>();
  }
  canvasView = target->nativeVideoPreview;
  target->nativePreviewUpdateHandler = [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    try {
      self->update();
    } catch (const std::exception& error) {
      QuvaRealtimeVideoView::logRenderingFailure(render_log::kUpdateNativePreviewFailed, error);
    }
  };
  update();
}

void RtcCameraPreviewPresenter::update() {
  const auto target = view.lock();
  const auto canvas = canvasView.lock();
  if (!target || !canvas) return;
  rtcManager->attachCameraPreview(canvas, contentMode, sourceMirrored || target->isMirrored());
}

void RtcCameraPreviewPresenter::detach(const std::shared_ptr<QuvaRealtimeVideoView>& target) {
  if (view.lock() != target) return;
  if (const auto canvas = canvasView.lock()) rtcManager->detachCameraPreview(canvas);
  target->clearNativeVideoPreview();
  view.reset();
  canvasView.reset();
}

}  // namespace quva
