/*
 * Turns a left-button drag over the visible video into a trajectory, drawn by the renderer and
 * sampled for the binding. The press creates the active point, drags replace it, and a repeating
 * timer submits whichever point is latest, so the submission rate does not depend on pointer
 * events. Each step checks availability again, and everything that interrupts a drag goes through
 * one cancel routine, which clears the point, the timer and the effects. The active point is the
 * shared state: once it is empty, later drag and release events do nothing.
 */
#include "QuvaSDK/Render/TrajectoryOverlayView.h"

#include "Platform/Text/Text.h"
#include "Platform/View/Window.h"
#include "QuvaSDK/Render/TrajectoryBinding.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace quva {

namespace {

using orvina::platform::Point;
using orvina::platform::PointerPhase;

constexpr auto kSampleInterval = std::chrono::duration_cast<orvina::platform::Clock::Duration>(
    std::chrono::duration<double>(1.0 / TrajectoryOverlayView::kSamplesPerSecond));

// Written as negated comparisons so that a NaN width or height also counts as empty.
bool isEmpty(const InteractionRect& rect) { return !(rect.width > 0) || !(rect.height > 0); }

}  // namespace

std::shared_ptr<TrajectoryOverlayView> TrajectoryOverlayView::make(std::shared_ptr<TrajectoryEffectRendering> renderer,
                                                                   orvina::platform::Executor mainExecutor,
                                                                   orvina::platform::Sleeper& sleeper,
                                                                   const orvina::platform::Clock& clock,
                                                                   orvina::platform::NotificationCenter& notifications) {
  std::shared_ptr<TrajectoryOverlayView> overlay(
      new TrajectoryOverlayView(std::move(renderer), std::move(mainExecutor), sleeper, clock));
  overlay->hostRendererView();
  // The observations are members: they end, and so do these calls, with the overlay.
  TrajectoryOverlayView* raw = overlay.get();
  overlay->resignActive_ =
      notifications.observe(orvina::platform::kApplicationDidResignActive, [raw](const void*) { raw->cancelInteraction(); });
  // The notification arrives for any window, so the sender is compared; another window losing key
  // status leaves the drag alone.
  overlay->resignKey_ = notifications.observe(orvina::platform::kWindowDidResignKey, [raw](const void* sender) {
    if (sender == static_cast<const void*>(raw->window())) raw->cancelInteraction();
  });
  return overlay;
}

TrajectoryOverlayView::TrajectoryOverlayView(std::shared_ptr<TrajectoryEffectRendering> renderer,
                                             orvina::platform::Executor mainExecutor,
                                             orvina::platform::Sleeper& sleeper, const orvina::platform::Clock& clock)
    : mainExecutor_(std::move(mainExecutor)), sleeper_(sleeper), clock_(clock), renderer_(std::move(renderer)) {
  clipsToBounds = true;
}

TrajectoryOverlayView::~TrajectoryOverlayView() = default;

void TrajectoryOverlayView::hostRendererView() {
  const auto rendererView = renderer_->view();
  rendererView->setFrame(bounds());
  rendererView->resizesWithSuperview = true;
  addSubview(rendererView);
}

void TrajectoryOverlayView::setRenderer(std::shared_ptr<TrajectoryEffectRendering> renderer) {
  if (!renderer || renderer == renderer_) return;
  // Must precede the swap, so that the old renderer receives the end of the trajectory it began.
  cancelInteraction();
  renderer_->view()->removeFromSuperview();
  renderer_ = std::move(renderer);
  hostRendererView();
}

void TrajectoryOverlayView::configure(VideoContentMode contentMode, bool mirrored, bool requested) {
  // Unchanged settings return early, so a host that repeats its configuration does not interrupt a
  // drag.
  if (contentMode == contentMode_ && mirrored == mirrored_ && requested == requested_) return;
  cancelInteraction();
  contentMode_ = contentMode;
  mirrored_ = mirrored;
  requested_ = requested;
}

// Can be called at any time, also with no drag: the end is reported only for an active trajectory,
// but the renderer is reset in every case. Nothing is submitted here.
void TrajectoryOverlayView::cancelInteraction() {
  if (activePoint_) {
    const TrajectoryID id = activePoint_->id;
    activePoint_.reset();
    renderer_->renderEnded({id});
  }
  sampler_.reset();
  renderer_->reset();
}

std::optional<InteractionRect> TrajectoryOverlayView::displayedFrame() const {
  if (!resolvedMediaSize_) return std::nullopt;
  const auto size = bounds().size;
  return InteractionCoordinateMapper::displayedFrame({size.width, size.height}, *resolvedMediaSize_, contentMode_);
}

// Intersects the media rectangle with the bounds. With bounds 400 wide and media at x = -50 that
// is 500 wide, left is 0 and right is min(450, 400), so the visible width is 400. No overlap gives
// none.
std::optional<InteractionRect> TrajectoryOverlayView::visibleRect() const {
  const auto frame = displayedFrame();
  if (!frame) return std::nullopt;
  const auto size = bounds().size;
  const double left = std::max(frame->x, 0.0);
  const double top = std::max(frame->y, 0.0);
  const double right = std::min(frame->x + frame->width, size.width);
  const double bottom = std::min(frame->y + frame->height, size.height);
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return InteractionRect{left, top, right - left, bottom - top};
}

bool TrajectoryOverlayView::isAvailable() const {
  if (!enabled_ || !requested_ || binding_.expired() || !window() || isHiddenOrHasHiddenAncestor()) return false;
  const auto visible = visibleRect();
  return visible && !isEmpty(*visible);
}

// Converts a window location into a trajectory point. Without clamping, a location outside the
// visible part gives none; with it, the location is moved to the nearest edge. A non-finite
// location gives none in both modes.
std::optional<TrajectoryPoint> TrajectoryOverlayView::makePoint(Point locationInWindow, const TrajectoryID& id,
                                                                bool clamp) const {
  const auto frame = displayedFrame();
  const auto visible = visibleRect();
  if (!frame || !visible || isEmpty(*visible)) return std::nullopt;
  const Point location = convertFromWindow(locationInWindow);
  if (!std::isfinite(location.x) || !std::isfinite(location.y)) return std::nullopt;
  const double maxX = visible->x + visible->width;
  const double maxY = visible->y + visible->height;
  const bool inside = location.x >= visible->x && location.x < maxX && location.y >= visible->y && location.y < maxY;
  if (!clamp && !inside) return std::nullopt;
  // Right and bottom edges are outside: the largest value below them.
  const double x = std::clamp(location.x, visible->x, std::nextafter(maxX, -std::numeric_limits<double>::infinity()));
  const double y = std::clamp(location.y, visible->y, std::nextafter(maxY, -std::numeric_limits<double>::infinity()));
  // Normalized against the whole media rectangle, not its visible part. With media at x = -50 and
  // 500 wide, x = 0 gives (0 + 50) / 500 = 0.1, so cropped video does not start at 0.
  return TrajectoryPoint{id,
                         {x, y},
                         {(x - frame->x) / frame->width, (y - frame->y) / frame->height},
                         mediaSeconds(clock_.now())};
}

// The point is in the superview's coordinates, hence the subtraction of the frame's origin.
// Returning null lets the views below take the click. An available overlay has a visible
// rectangle, so the dereference holds.
orvina::platform::View* TrajectoryOverlayView::hitTest(Point point) {
  if (!isAvailable()) return nullptr;
  const auto visible = visibleRect();
  const Point local{point.x - frame().minX(), point.y - frame().minY()};
  const bool inside = local.x >= visible->x && local.x < visible->x + visible->width && local.y >= visible->y &&
                      local.y < visible->y + visible->height;
  return inside ? this : nullptr;
}

void TrajectoryOverlayView::pointerEvent(const orvina::platform::PointerEvent& event) {
  switch (event.phase) {
    case PointerPhase::down:
      mouseDown(event);
      break;
    case PointerPhase::dragged:
      mouseDragged(event);
      break;
    case PointerPhase::up:
      mouseUp(event);
      break;
    case PointerPhase::moved:
      break;
  }
}

void TrajectoryOverlayView::mouseDown(const orvina::platform::PointerEvent& event) {
  if (!isAvailable() || event.buttonNumber != 0) return;
  // Not clamped: a press must start inside the visible video, and one outside leaves focus and any
  // current trajectory untouched.
  const auto point = makePoint(event.locationInWindow, TrajectoryID{orvina::text::randomUuid()}, false);
  if (!point) return;
  window()->makeFirstResponder(this);
  // Clears the previous trajectory and its timer before the new point is stored; later it would
  // wipe the new one.
  cancelInteraction();
  activePoint_ = point;
  renderer_->renderBegan({*point});
  // Submits the press at once instead of one interval later, so even a short click sends a point.
  sample();
  if (!activePoint_) return;  // the sample found the overlay no longer available
  std::weak_ptr<View> weak = weak_from_this();
  sampler_ = std::make_unique<orvina::platform::RepeatingTimer>(mainExecutor_, sleeper_, kSampleInterval, [weak] {
    if (const auto view = weak.lock()) static_cast<TrajectoryOverlayView&>(*view).sample();
  });
}

void TrajectoryOverlayView::mouseDragged(const orvina::platform::PointerEvent& event) {
  if (!isAvailable() || !activePoint_) return;
  // Keeps the id of the press and clamps, so a drag that leaves the video slides along its edge.
  // Only the renderer is told here; the binding gets the point at the next sample.
  const auto point = makePoint(event.locationInWindow, activePoint_->id, true);
  if (!point) return;
  activePoint_ = point;
  renderer_->renderMoved({*point});
}

void TrajectoryOverlayView::mouseUp(const orvina::platform::PointerEvent& event) {
  if (!activePoint_) return;
  // Copied because the final sample may clear the active point.
  const TrajectoryID id = activePoint_->id;
  if (const auto point = makePoint(event.locationInWindow, id, true)) {
    activePoint_ = point;
    renderer_->renderMoved({*point});
    sample();
  }
  // The final sample may have cancelled already; then the trajectory has ended.
  if (!activePoint_) return;
  renderer_->renderEnded({id});
  activePoint_.reset();
  sampler_.reset();
}

// Submits the latest point, even if the pointer has not moved since the last tick. If the overlay
// became unavailable meanwhile, the drag is cancelled instead, which also stops the timer.
void TrajectoryOverlayView::sample() {
  if (!isAvailable() || !activePoint_) {
    cancelInteraction();
    return;
  }
  const auto binding = binding_.lock();
  const auto size = bounds().size;
  // Location and viewport size are both in the overlay's coordinates, so the receiver can relate
  // one to the other.
  binding->submit(InteractionFrame{{activePoint_->location}, {size.width, size.height}, contentMode_}, self());
}

void TrajectoryOverlayView::layout() {
  const auto size = bounds().size;
  // A new size moves the media rectangle, so points of the current drag would no longer match it.
  // A layout pass at the same size lets the drag go on.
  if (size != previousViewport_) {
    previousViewport_ = size;
    cancelInteraction();
  }
  renderer_->view()->setFrame(bounds());
}

void TrajectoryOverlayView::viewDidMoveToWindow() {
  // Entering a window needs no action; leaving one must also stop the timer, since no release
  // event may follow.
  if (!window()) cancelInteraction();
}

}  // namespace quva
