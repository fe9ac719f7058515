#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/View/View.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

#include <memory>

namespace quva {

// The canvas of the engine's own camera preview inside the SDK's video view: a kit view filling
// its superview, and the RtcVideoView handle (canvas()) that the RTC manager binds the engine's
// preview to. Main thread only.
class NativePreviewCanvasView final : public orvina::platform::View {
 public:
  static std::shared_ptr<NativePreviewCanvasView> make(orvina::platform::Executor mainExecutor,
                                                       orvina::platform::Rect frame);

  const std::shared_ptr<RtcVideoView>& canvas() const { return canvas_; }

 private:
  explicit NativePreviewCanvasView(orvina::platform::Rect frame) : View(frame) {}

  std::shared_ptr<RtcVideoView> canvas_;
};

}  // namespace quva
