#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/View/SoftwareDisplayLayer.h"
#include "Platform/View/View.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineTypes.h"

#include <cstdint>
#include <memory>

namespace quva {

// The canvas of the engine's own camera preview inside the SDK's video view: a kit view filling
// its superview, and the RtcVideoView handle (canvas()) that the RTC manager binds the engine's
// preview to. The handle offers a frame sink: the engine hands it pictures on its own threads, the
// newest one waits there and one main-thread delivery at a time shows it (a picture that arrives
// meanwhile replaces the waiting one), drawn at once in the bound render mode and mirroring. After
// the engine clears the sink the canvas is black. The view is main thread only; its handle may go
// on any thread, and a delivery that finds the view gone does nothing.
class NativePreviewCanvasView final : public orvina::platform::View {
 public:
  static std::shared_ptr<NativePreviewCanvasView> make(orvina::platform::Executor mainExecutor,
                                                       const orvina::platform::Clock& clock,
                                                       orvina::platform::Rect frame);

  const std::shared_ptr<RtcVideoView>& canvas() const { return canvas_; }

  // For tests and the gallery: what shows the pictures, and how many reached it.
  orvina::platform::SoftwareDisplayLayer& display() const { return *display_; }
  std::uint64_t shownFrameCount() const { return shownFrames_; }

 private:
  class Sink;
  class Handle;
  struct Update;
  explicit NativePreviewCanvasView(orvina::platform::Rect frame) : View(frame) {}
  void apply(Update update);

  std::shared_ptr<RtcVideoView> canvas_;
  std::shared_ptr<orvina::platform::SoftwareDisplayLayer> display_;
  std::uint64_t shownFrames_ = 0;
};

}  // namespace quva
