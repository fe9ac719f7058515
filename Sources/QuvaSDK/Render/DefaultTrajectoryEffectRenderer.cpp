/*
 * Turns touch trajectories into an additive glow over a fading bitmap trail. The render calls
 * update the pressed positions, draw segments into the trail canvas and start a timer; its ticks
 * fade the canvas and stop the timer once nothing is pressed and no trail is left. Drawing copies
 * the canvas and then paints the markers straight from the pressed positions, so markers never
 * enter the trail. The pressed map, the pixel mark and the idle count together decide when
 * animation ends, so code that clears or replaces the canvas has to update the last two.
 */
#include "QuvaSDK/Render/DefaultTrajectoryEffectRenderer.h"

#include "Platform/View/Canvas.h"
#include "Platform/View/ScreenScale.h"
#include "Platform/View/Window.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace quva {

namespace {

using orvina::platform::Canvas;
using orvina::platform::Color;
using orvina::platform::Point;
using orvina::platform::TrailStroke;

constexpr Color kCoreColor{1, 1, 1, 1};
constexpr Color kGlowColor{0, 1, 100.0 / 255.0, 1};
constexpr auto kTickInterval = std::chrono::duration_cast<orvina::platform::Clock::Duration>(
    std::chrono::duration<double>(1.0 / 60.0));
// A move shorter than half a point adds no segment.
constexpr double kMinimumSquaredMove = 0.25;

constexpr Color withAlpha(Color color, double alpha) {
  color.alpha = alpha;
  return color;
}

// Outer glow, inner glow, core; the glows are left out when the glow colour is clear.
std::vector<TrailStroke> segmentStrokes() {
  std::vector<TrailStroke> strokes;
  if (kGlowColor != Color::clear()) {
    strokes.push_back({withAlpha(kGlowColor, 0.22), 18, 12});
    strokes.push_back({withAlpha(kGlowColor, 0.52), 10, 6});
  }
  strokes.push_back({withAlpha(kCoreColor, 0.82), 3, 0});
  return strokes;
}

Point toPoint(RealtimePoint point) { return {point.x, point.y}; }

}  // namespace

std::shared_ptr<DefaultTrajectoryEffectRenderer> DefaultTrajectoryEffectRenderer::make(
    orvina::platform::Executor mainExecutor, orvina::platform::Sleeper& sleeper, orvina::platform::Rect frame) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required,
  // because view() and the timer callback rely on it.
  return std::shared_ptr<DefaultTrajectoryEffectRenderer>(
      new DefaultTrajectoryEffectRenderer(std::move(mainExecutor), sleeper, frame));
}

DefaultTrajectoryEffectRenderer::DefaultTrajectoryEffectRenderer(orvina::platform::Executor mainExecutor,
                                                                 orvina::platform::Sleeper& sleeper,
                                                                 orvina::platform::Rect frame)
    : View(frame), mainExecutor_(std::move(mainExecutor)), sleeper_(sleeper) {
  clipsToBounds = true;
}

DefaultTrajectoryEffectRenderer::~DefaultTrajectoryEffectRenderer() = default;

void DefaultTrajectoryEffectRenderer::renderBegan(const std::vector<TrajectoryPoint>& points) {
  // Beginning an id that is already pressed overwrites its entry, which also restarts the age its
  // marker animates from.
  for (const auto& point : points) active_[point.id] = {toPoint(point.location), point.timestamp};
  startDisplayLink();
}

void DefaultTrajectoryEffectRenderer::renderMoved(const std::vector<TrajectoryPoint>& points) {
  for (const auto& point : points) {
    const Point to = toPoint(point.location);
    const auto found = active_.find(point.id);
    // A move for an unknown id counts as a beginning: there is no earlier position to draw from,
    // so the first segment comes with the next move.
    if (found == active_.end()) {
      active_[point.id] = {to, point.timestamp};
      continue;
    }
    const Point from = found->second.location;
    const double dx = to.x - from.x;
    const double dy = to.y - from.y;
    // Compares squares to avoid a root: a move of (0.5, 0) gives 0.25 and draws, (0.3, 0.3) gives
    // 0.18 and does not.
    if (dx * dx + dy * dy >= kMinimumSquaredMove) drawTrailSegment(from, to);
    found->second.location = to;
  }
  startDisplayLink();
}

void DefaultTrajectoryEffectRenderer::renderEnded(const std::vector<TrajectoryID>& ids) {
  // Only the markers go. The trail pixels and the timer stay, so later ticks fade out what was
  // drawn.
  for (const auto& id : ids) active_.erase(id);
}

void DefaultTrajectoryEffectRenderer::reset() {
  active_.clear();
  if (trail_) trail_->clear();
  hasTrailPixels_ = false;
  idleFadeFrameCount_ = 0;
  displayLink_.reset();
}

void DefaultTrajectoryEffectRenderer::layout() { rebuildTrailBitmapIfNeeded(); }

void DefaultTrajectoryEffectRenderer::viewDidMoveToWindow() {
  if (!window()) {
    reset();
    return;
  }
  rebuildTrailBitmapIfNeeded();
}

void DefaultTrajectoryEffectRenderer::rebuildTrailBitmapIfNeeded() {
  const double scale = window() ? window()->backingScaleFactor() : orvina::platform::effectiveScreenScale(std::nullopt);
  // Rounded up so that a partly covered last pixel gets its place: 100.3 points at scale 2 make
  // 201 pixels. A NaN size fails the comparisons below and returns before the integer casts.
  const double width = std::ceil(bounds().size.width * scale);
  const double height = std::ceil(bounds().size.height * scale);
  // Also refuses sizes no surface could take.
  if (!(width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX)) return;
  const auto pixelWidth = std::int32_t(width);
  const auto pixelHeight = std::int32_t(height);
  // An unchanged size must keep the canvas, since this runs before each segment and a new canvas
  // would wipe the trail.
  if (trail_ && trail_->pixelWidth() == pixelWidth && trail_->pixelHeight() == pixelHeight && trail_->scale() == scale) {
    return;
  }
  auto made = orvina::platform::TrailCanvas::make(pixelWidth, pixelHeight, scale);
  if (!made) return;  // the old canvas stays
  trail_ = std::move(made);
  // The new canvas holds none of the old trail, so the fade state starts over with it.
  hasTrailPixels_ = false;
  idleFadeFrameCount_ = 0;
}

void DefaultTrajectoryEffectRenderer::drawTrailSegment(Point from, Point to) {
  // Makes the canvas on demand when no usable size was known at the last layout. If there is still
  // none, the segment is dropped.
  rebuildTrailBitmapIfNeeded();
  if (!trail_) return;
  static const std::vector<TrailStroke> strokes = segmentStrokes();
  trail_->strokeSegment(from, to, strokes);
  hasTrailPixels_ = true;
  idleFadeFrameCount_ = 0;
}

void DefaultTrajectoryEffectRenderer::startDisplayLink() {
  // A running timer is kept, so frequent moves do not restart the tick interval.
  if (displayLink_) return;
  // Held weakly, because the view owns the timer and a strong reference would keep both alive. The
  // weak pointer is typed as the base View, hence the cast back in the callback.
  std::weak_ptr<View> weak = weak_from_this();
  displayLink_ = std::make_unique<orvina::platform::RepeatingTimer>(mainExecutor_, sleeper_, kTickInterval, [weak] {
    if (const auto self = weak.lock()) static_cast<DefaultTrajectoryEffectRenderer&>(*self).tick();
  });
}

void DefaultTrajectoryEffectRenderer::tick() {
  fadeTrailBitmap();
  // Both conditions count: a finger held still has no trail but its marker must keep pulsing, and
  // a released one may leave a trail that is still fading.
  if (active_.empty() && !hasTrailPixels_) displayLink_.reset();
}

void DefaultTrajectoryEffectRenderer::fadeTrailBitmap() {
  if (!hasTrailPixels_ || !trail_) return;
  trail_->fade(kFadeShare);
  if (!active_.empty()) {
    // A press during the fade-out starts the idle count again, so the full number of idle ticks
    // follows the last release.
    idleFadeFrameCount_ = 0;
    return;
  }
  // Fading multiplies what is left and so only approaches zero: after 65 ticks about 3.6% remains
  // (0.95 to the power 65). The clear removes that rest and lets tick() stop the timer.
  if (++idleFadeFrameCount_ >= kIdleTicksBeforeClear) {
    trail_->clear();
    hasTrailPixels_ = false;
    idleFadeFrameCount_ = 0;
  }
}

void DefaultTrajectoryEffectRenderer::draw(Canvas& canvas, orvina::platform::Clock::TimePoint time) {
  if (trail_) {
    canvas.drawPremultipliedBgra(trail_->bytes(), trail_->pixelWidth(), trail_->pixelHeight(), trail_->bytesPerRow(),
                                 bounds());
  }
  // Set after the trail is drawn, so adding light applies to the markers and not to the trail
  // image.
  canvas.setBlendMode(Canvas::BlendMode::plusLighter);
  drawTouchEffects(canvas, mediaSeconds(time));
}

void DefaultTrajectoryEffectRenderer::drawTouchEffects(Canvas& canvas, double now) const {
  constexpr double pi = std::numbers::pi;
  for (const auto& [id, trajectory] : active_) {
    // The start time is the touch's own timestamp, so it has to be on the same time scale as
    // mediaSeconds() for the age to be right.
    const double age = now - trajectory.startTime;
    const Point centre = trajectory.location;

    // 1.2 pulses a second. At age 0 the sine is 0 and inner is 0.5, which gives a radius of 18 and
    // an alpha of 0.375.
    const double t = age * 1.2;
    const double inner = (std::sin(2 * pi * t) + 1) / 2;
    canvas.strokeCircle(centre, 14 + 8 * inner, 2, withAlpha(kGlowColor, (0.5 + 0.5 * inner) * 0.5));
    // Half a period behind the inner ring: when that one is widest at 22, this one is narrowest at
    // 32.
    const double outer = (std::sin(2 * pi * (t + 0.5)) + 1) / 2;
    canvas.strokeCircle(centre, 32 + 8 * outer, 2, withAlpha(kGlowColor, (0.5 + 0.5 * outer) * 0.4));

    for (int i = 0; i < 4; ++i) {
      // The sparkles start a quarter turn apart. Even ones drift one way and odd ones the other at
      // 0.06 radians a second, so their spacing changes slowly.
      const double angle = i * pi / 2 + (i % 2 == 0 ? age * 0.06 : -age * 0.06);
      const Point sparkle{centre.x + 22 * std::cos(angle), centre.y + 22 * std::sin(angle)};
      // Each sparkle is one radian further in its pulse than the one before. The pulse runs from
      // -1 to 1, which maps the centre alpha to 0.12 up to 0.6.
      const double pulse = std::sin(age * 3 + i);
      canvas.fillRadialGradient(sparkle, 6,
                                {{0, withAlpha(kGlowColor, (pulse * 0.4 + 0.6) * 0.6)}, {1, withAlpha(kGlowColor, 0)}});
    }

    canvas.fillRadialGradient(centre, 16, {{0, withAlpha(kGlowColor, 0.9)},
                                           {0.4, withAlpha(kGlowColor, 0.54)},
                                           {1, withAlpha(kGlowColor, 0)}});
    // Painted last, so the core lies over the glow and rings of its own marker.
    canvas.fillCircle(centre, 5, kCoreColor);
  }
}

}  // namespace quva
