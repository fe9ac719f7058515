/*
 * Carries pictures from the engine's threads to a display layer on the main thread through a slot
 * that holds one update. Drawing and clearing both overwrite the slot under a lock and post a
 * delivery if none is waiting; the delivery empties the slot and applies what it found to the
 * view. The view owns the handle, the handle owns the sink, and the sink points back weakly, so no
 * ownership cycle forms.
 */
#include "QuvaSDK/Render/NativePreviewCanvasView.h"

#include <boost/asio/post.hpp>

#include <mutex>
#include <optional>

namespace quva {

using orvina::platform::DisplaySample;
using orvina::platform::MediaTime;
using orvina::platform::PixelBuffer;
using orvina::platform::DisplayTimebase;
using orvina::platform::SoftwareDisplayLayer;
using orvina::platform::VideoGravity;

// What the engine last asked for: a picture to show, or (none) nothing.
struct NativePreviewCanvasView::Update {
  std::optional<PixelBuffer> picture;
  RtcRenderMode renderMode = RtcRenderMode::hidden;
  bool mirrored = false;
};

// The engine's side: keeps the newest update and schedules one main-thread delivery at a time.
class NativePreviewCanvasView::Sink final : public RtcVideoFrameSink, public std::enable_shared_from_this<Sink> {
 public:
  Sink(orvina::platform::Executor mainExecutor, std::weak_ptr<NativePreviewCanvasView> view)
      : mainExecutor_(std::move(mainExecutor)), view_(std::move(view)) {}

  void drawFrame(const PixelBuffer& picture, RtcRenderMode renderMode, bool mirrored) override {
    put(Update{picture, renderMode, mirrored});
  }
  // An update without a picture goes through the same slot, so a clear replaces a picture still
  // waiting, and a later picture replaces the clear.
  void clear() override { put(Update{}); }

 private:
  void put(Update update) {
    {
      std::lock_guard guard(lock_);
      pending_ = std::move(update);
      // The delivery already posted will read whatever is newest by then: three pictures drawn
      // before the main thread runs cause one post, and the third is shown.
      if (isDeliveryScheduled_) return;
      isDeliveryScheduled_ = true;
    }
    // Posted after the lock is released, so the executor is not entered with it held. The weak
    // capture lets the sink die while a delivery is still queued.
    boost::asio::post(mainExecutor_, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->deliver();
    });
  }

  // Main thread.
  void deliver() {
    std::optional<Update> update;
    {
      std::lock_guard guard(lock_);
      // Emptying the slot and lowering the flag must share one lock. Were the flag lowered later,
      // an update put in between would find it raised, post nothing and stay in the slot until
      // another one came.
      update = std::exchange(pending_, std::nullopt);
      isDeliveryScheduled_ = false;
    }
    // The lock is already released, so engine threads can store new pictures while the view is
    // busy applying this one.
    const auto view = view_.lock();
    if (update && view) view->apply(std::move(*update));
  }

  const orvina::platform::Executor mainExecutor_;
  const std::weak_ptr<NativePreviewCanvasView> view_;
  std::mutex lock_;
  std::optional<Update> pending_;
  bool isDeliveryScheduled_ = false;
};

// The identity the engine binds; it owns the sink, never the kit view.
class NativePreviewCanvasView::Handle final : public RtcVideoView {
 public:
  explicit Handle(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  std::shared_ptr<RtcVideoFrameSink> frameSink() const override { return sink_; }

 private:
  const std::shared_ptr<Sink> sink_;
};

std::shared_ptr<NativePreviewCanvasView> NativePreviewCanvasView::make(orvina::platform::Executor mainExecutor,
                                                                       const orvina::platform::Clock& clock,
                                                                       orvina::platform::Rect frame) {
  // The sink needs a weak pointer to the view, so the canvas can be made only once a shared_ptr
  // owns it. apply() relies on the display and timebase set up below.
  std::shared_ptr<NativePreviewCanvasView> view(new NativePreviewCanvasView(frame));
  view->canvas_ = std::make_shared<Handle>(std::make_shared<Sink>(std::move(mainExecutor), view));
  view->display_ = std::make_shared<SoftwareDisplayLayer>(view->bounds());
  view->display_->resizesWithSuperview = true;
  view->display_->setTimebase(std::make_shared<DisplayTimebase>(clock));
  view->addSubview(view->display_);
  return view;
}

void NativePreviewCanvasView::apply(Update update) {
  if (!update.picture) {
    display_->flushAndRemoveImage();
    return;
  }
  // Every mode other than fit, hidden included, fills the layer and crops what overhangs.
  display_->gravity =
      update.renderMode == RtcRenderMode::fit ? VideoGravity::resizeAspect : VideoGravity::resizeAspectFill;
  display_->isMirrored = update.mirrored;
  // Stamped with the layer's own current time, so the picture is due now and not at some capture
  // time; it carries no duration.
  display_->enqueue(
      DisplaySample{std::move(*update.picture), display_->timebase()->time(), MediaTime::invalid(), true});
  ++shownFrames_;
}

}  // namespace quva
