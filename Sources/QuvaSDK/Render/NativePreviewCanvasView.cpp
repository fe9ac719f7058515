#include "QuvaSDK/Render/NativePreviewCanvasView.h"

namespace quva {

std::shared_ptr<NativePreviewCanvasView> NativePreviewCanvasView::make(orvina::platform::Executor,
                                                                       orvina::platform::Rect frame) {
  std::shared_ptr<NativePreviewCanvasView> view(new NativePreviewCanvasView(frame));
  view->canvas_ = std::make_shared<RtcVideoView>();
  return view;
}

}  // namespace quva
