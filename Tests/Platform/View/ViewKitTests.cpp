/*
 * Exercises the view toolkit without a screen: view trees are rendered into an image and checked
 * pixel by pixel, and pointer, key and timer events are sent by hand. Time is passed in or taken
 * from a manual clock, so animations and timers give the same result on each run. Frames are in
 * points while images and the trail canvas are in pixels, so a scale of 2 doubles the coordinates
 * being checked. Expected colours are premultiplied by alpha, with a tolerance of one where halves
 * are rounded.
 */
#include "Platform/Async/ManualClock.h"
#include "Platform/View/Canvas.h"
#include "Platform/View/RepeatingTimer.h"
#include "Platform/View/ScreenScale.h"
#include "Platform/View/TrailCanvas.h"
#include "Platform/View/Window.h"

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace orvina::platform {
namespace {

using namespace std::chrono_literals;
using Pixel = RgbaImage::Pixel;

// With no colour the view paints nothing itself, which suits containers and views used for hit
// testing.
std::shared_ptr<View> box(Rect frame, std::optional<Color> color) {
  auto view = std::make_shared<View>(frame);
  view->backgroundColor = color;
  return view;
}

// A view that records the pointer events and Escape presses it receives.
class RecordingView final : public View {
 public:
  using View::View;
  std::vector<PointerEvent> events;
  int escapes = 0;
  // Counts leaving a window as well as entering one: 1 after being added, 2 after being removed.
  int windowMoves = 0;
  void pointerEvent(const PointerEvent& event) override { events.push_back(event); }
  void escapePressed() override { ++escapes; }
  // The window test expects makeFirstResponder to succeed on this view, so it declares that it
  // accepts the role.
  bool acceptsFirstResponder() const override { return true; }

 protected:
  void viewDidMoveToWindow() override { ++windowMoves; }
};

TEST(ViewRenderTest, ComposesClipMirrorAndAlphaAsPremultipliedRgba) {
  const Clock::TimePoint t0{100s};
  auto root = box({{0, 0}, {40, 20}}, Color::black());
  root->clipsToBounds = true;
  // Left half red, right half blue, mirrored: blue shows on the left.
  auto mirrored = box({{0, 0}, {20, 20}}, std::nullopt);
  // Mirroring turns x into 20 - x within this view. Pixel 2 is point 1, which shows the child at
  // 19, blue; pixel 38 is point 19, which shows the child at 1, red.
  mirrored->isMirrored = true;
  mirrored->addSubview(box({{0, 0}, {10, 20}}, Color{1, 0, 0, 1}));
  mirrored->addSubview(box({{10, 0}, {10, 20}}, Color{0, 0, 1, 1}));
  root->addSubview(mirrored);
  // Half-transparent white over black, and a child running over the root's right edge.
  auto faded = box({{20, 0}, {10, 20}}, Color{1, 1, 1, 1});
  faded->alpha = 0.5;
  root->addSubview(faded);
  // This child spans points 35 to 65 and the root ends at 40, so the green has to fill the image
  // up to its last column, pixel 79.
  root->addSubview(box({{35, 0}, {30, 20}}, Color{0, 1, 0, 1}));

  const auto image = renderView(*root, t0, 2.0);
  ASSERT_EQ(image.width, 80);
  ASSERT_EQ(image.height, 40);
  EXPECT_EQ(image.pixel(2, 2), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(image.pixel(38, 2), (Pixel{255, 0, 0, 255}));
  // Pixel 45 is point 22.5, inside the faded view. Half of white over black is 127.5, hence the
  // tolerance, and the black behind it keeps the result opaque.
  const auto half = image.pixel(45, 20);
  EXPECT_NEAR(half.red, 128, 1);
  EXPECT_EQ(half.alpha, 255);
  EXPECT_EQ(image.pixel(79, 39), (Pixel{0, 255, 0, 255}));

  // A transparent root keeps premultiplied colour: a half-transparent red is (128, 0, 0, 128).
  auto clear = box({{0, 0}, {4, 4}}, std::nullopt);
  clear->addSubview(box({{0, 0}, {4, 4}}, Color{1, 0, 0, 0.5}));
  const auto premultiplied = renderView(*clear, t0, 1.0).pixel(1, 1);
  EXPECT_NEAR(premultiplied.red, 128, 1);
  EXPECT_NEAR(premultiplied.alpha, 128, 1);
}

TEST(ViewRenderTest, OpacityAnimationIsEvaluatedAtTheRenderTime) {
  const Clock::TimePoint begin{50s};
  auto root = box({{0, 0}, {4, 4}}, Color::black());
  auto fading = box({{0, 0}, {4, 4}}, Color{1, 1, 1, 1});
  // Runs from 0 to 1 over 300 ms. Before its start the first value holds, halfway gives 0.5 * 255,
  // about 128, and after its end the last value stays.
  fading->addAnimation("fadeIn", {"opacity", 0, 1, begin, 300ms});
  root->addSubview(fading);
  const struct {
    Clock::TimePoint at;
    int red;
  } cases[] = {{begin - 1s, 0}, {begin + 150ms, 128}, {begin + 300ms, 255}, {begin + 10s, 255}};
  for (const auto& c : cases) {
    EXPECT_NEAR(renderView(*root, c.at, 1).pixel(2, 2).red, c.red, 1);
  }
}

TEST(ViewRenderTest, DrawsPicturesStretchedIntoTheirRectangle) {
  class PictureView final : public View {
   public:
    using View::View;
    PixelBuffer picture = [] {
      // Two pixels in one row, stored blue, green, red, alpha. With a single row, one copy of 8
      // bytes is enough; a taller picture would have to be copied row by row using the plane's
      // stride.
      MutablePixelBuffer buffer(PixelFormat::bgra, 2, 1);
      auto plane = buffer.plane(0);
      const std::uint8_t bytes[] = {255, 0, 0, 255, 0, 0, 255, 255};  // blue, red
      std::memcpy(plane.data, bytes, sizeof bytes);
      return std::move(buffer).freeze();
    }();
    // The 2x1 picture covers rows 5 to 15, each of its pixels stretched to 10 points wide. The
    // checks at x = 1 and x = 18 keep away from the seam at 10, where scaling may blend the two
    // colours.
    void draw(Canvas& canvas, Clock::TimePoint) override { canvas.drawImage(picture, {{0, 5}, {20, 10}}); }
  };
  auto root = box({{0, 0}, {20, 20}}, Color::black());
  root->addSubview(std::make_shared<PictureView>(Rect{{0, 0}, {20, 20}}));
  const auto image = renderView(*root, Clock::TimePoint{}, 1);
  EXPECT_EQ(image.pixel(10, 2), (Pixel{0, 0, 0, 255}));  // above the picture: letterbox black
  EXPECT_EQ(image.pixel(1, 10), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(image.pixel(18, 10), (Pixel{255, 0, 0, 255}));

  const auto path = std::filesystem::path(::testing::TempDir()) / "view-kit-picture.png";
  ASSERT_TRUE(image.writePng(path));
  std::ifstream file(path, std::ios::binary);
  // Zeroed first, so a file that is too short fails the comparison. A PNG file begins with one
  // non-text byte, and the letters follow from the second byte.
  char signature[8] = {};
  file.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
}

TEST(ViewTest, HitTestFindsTheTopmostVisibleViewInMirroredCoordinates) {
  auto root = box({{0, 0}, {100, 100}}, std::nullopt);
  auto mirrored = box({{0, 0}, {100, 100}}, std::nullopt);
  mirrored->isMirrored = true;
  auto left = box({{0, 0}, {50, 100}}, std::nullopt);  // shown on the right half
  auto hidden = box({{0, 0}, {100, 100}}, std::nullopt);
  // Added last and covering everything, this view would win each hit test if hidden views were not
  // skipped.
  hidden->isHidden = true;
  mirrored->addSubview(left);
  mirrored->addSubview(hidden);
  root->addSubview(mirrored);
  // 80 mirrored across a width of 100 is 20, inside the left view; 20 becomes 80, beyond it, so
  // the container itself is hit.
  EXPECT_EQ(root->hitTest({80, 10}), left.get());
  EXPECT_EQ(root->hitTest({20, 10}), mirrored.get());
  EXPECT_EQ(root->hitTest({100, 10}), nullptr);  // the right edge is outside
  EXPECT_EQ(left->convertFromWindow({80, 10}), (Point{20, 10}));
}

TEST(ViewTest, ResizingChildrenFollowTheirSuperview) {
  auto root = box({{0, 0}, {10, 10}}, std::nullopt);
  auto follower = box({{0, 0}, {10, 10}}, std::nullopt);
  follower->resizesWithSuperview = true;
  auto fixed = box({{1, 1}, {2, 2}}, std::nullopt);
  root->addSubview(follower);
  root->addSubview(fixed);
  // The root grows by 20 and 10 points. The follower filled it before and fills it afterwards,
  // while the other child keeps its frame.
  root->setFrame({{0, 0}, {30, 20}});
  EXPECT_EQ(follower->frame(), (Rect{{0, 0}, {30, 20}}));
  EXPECT_EQ(fixed->frame(), (Rect{{1, 1}, {2, 2}}));
}

TEST(WindowTest, PressCapturesTheViewForItsDragAndEscapeGoesToTheFirstResponder) {
  NotificationCenter notifications;
  Window window({100, 100}, std::nullopt, notifications);
  auto target = std::make_shared<RecordingView>(Rect{{10, 10}, {20, 20}});
  window.contentView()->addSubview(target);
  EXPECT_EQ(target->windowMoves, 1);

  // The press lands inside the view's 10 to 30 range and captures it. The drag and the release at
  // 90 are therefore still delivered to it, and the release ends the capture, leaving three
  // events.
  window.sendPointer({PointerPhase::down, {15, 15}});
  window.sendPointer({PointerPhase::dragged, {90, 90}});  // outside, still its drag
  window.sendPointer({PointerPhase::up, {90, 90}});
  window.sendPointer({PointerPhase::dragged, {90, 90}});  // after the release: not its
  ASSERT_EQ(target->events.size(), 3u);
  // The location is passed on as it is, not clamped to the view and not converted to its
  // coordinates.
  EXPECT_EQ(target->events[1].locationInWindow, (Point{90, 90}));

  ASSERT_TRUE(window.makeFirstResponder(target.get()));
  window.sendEscape();
  EXPECT_EQ(target->escapes, 1);
  // Removal also clears the first responder, so the next Escape does not reach a view outside the
  // window. The test's own pointer keeps the view alive for the checks that follow.
  target->removeFromSuperview();
  EXPECT_EQ(target->windowMoves, 2);
  EXPECT_EQ(window.firstResponder(), nullptr);
  window.sendEscape();
  EXPECT_EQ(target->escapes, 1);
  EXPECT_FALSE(window.makeFirstResponder(target.get()));  // not in the window
}

TEST(WindowTest, ResigningKeyNotifiesWithTheWindowAsSender) {
  NotificationCenter notifications;
  Window window({10, 10}, std::nullopt, notifications);
  std::vector<const void*> senders;
  // The returned observation keeps the subscription going; resetting it below ends it, and the
  // second resignation adds no sender.
  auto observation = notifications.observe(kWindowDidResignKey, [&](const void* sender) { senders.push_back(sender); });
  window.resignKey();  // not key: nothing
  window.makeKey();
  window.resignKey();
  EXPECT_EQ(senders, (std::vector<const void*>{&window}));
  observation.reset();
  window.makeKey();
  window.resignKey();
  EXPECT_EQ(senders.size(), 1u);
}

TEST(ScreenScaleTest, NoneOrNonPositiveMeansTwo) {
  const struct {
    std::optional<double> given;
    double expected;
  } cases[] = {{std::nullopt, 2.0}, {0.0, 2.0}, {1.0, 1.0}, {3.0, 3.0}};
  for (const auto& c : cases) EXPECT_EQ(effectiveScreenScale(c.given), c.expected);
  // A window made without a scale goes by the same rule and reports 2.
  EXPECT_EQ(Window({1, 1}).backingScaleFactor(), 2.0);
  EXPECT_EQ(Window({1, 1}, 1.0).backingScaleFactor(), 1.0);
}

TEST(RepeatingTimerTest, TicksOnTheManualClockAndStopsWhenInvalidatedFromItsHandler) {
  boost::asio::io_context main;
  ManualClock clock;
  int ticks = 0;
  std::unique_ptr<RepeatingTimer> timer;
  // The handler reaches the timer through the variable being assigned here. That works because
  // handlers run only inside poll, after the assignment. The context and the clock are declared
  // earlier and so outlive the timer.
  timer = std::make_unique<RepeatingTimer>(main.get_executor(), clock, 100ms, [&] {
    if (++ticks == 3) timer->invalidate();
  });
  main.poll();
  EXPECT_EQ(ticks, 0);
  for (int i = 0; i < 5; ++i) {
    // Advancing makes the wait due and poll then runs the handler, so both are needed for each
    // tick. Five rounds with three ticks show that invalidating from the handler stops the rest.
    clock.advance(100ms);
    main.poll();
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->isValid());
  // The timer is destroyed before the last poll so that any cancelled wait can finish; the clock
  // must then have no sleeper left.
  timer.reset();
  main.poll();
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

}  // namespace
}  // namespace orvina::platform

namespace orvina::platform {
namespace {

// Ordered from the widest and faintest stroke to the narrowest and most opaque: 18 points at 0.22,
// 10 at 0.52 and 3 at 0.82.
const std::vector<TrailStroke> kSegmentStrokes = {
    {{0, 1, 0.392, 0.22}, 18, 12}, {{0, 1, 0.392, 0.52}, 10, 6}, {{1, 1, 1, 0.82}, 3, 0}};

TEST(TrailCanvasTest, SegmentsGlowFadeGeometricallyAndClear) {
  // A canvas without any width cannot be made, and the result is null rather than an empty canvas.
  EXPECT_EQ(TrailCanvas::make(0, 10, 2.0), nullptr);
  const auto canvas = TrailCanvas::make(200, 100, 2.0);  // a 100x50 point view
  ASSERT_NE(canvas, nullptr);
  canvas->strokeSegment({20, 25}, {80, 25}, kSegmentStrokes);
  // Pixel (100, 50) is point (50, 25), the middle of the segment.
  const int a0 = canvas->alphaAt(100, 50);  // on the segment, in pixels
  EXPECT_GT(a0, 200);
  // 12 pixels are 6 points: outside the core, which reaches 1.5 points from the line, but within
  // the widest stroke, which reaches 9.
  EXPECT_GT(canvas->alphaAt(100, 50 + 12), 0);  // the glow reaches beyond the 3-point core
  EXPECT_EQ(canvas->alphaAt(5, 5), 0);

  // Each fade keeps 95 percent, so after 20 ticks about 36 percent is left; an alpha of 240 would
  // be near 86. The tolerance leaves room for rounding to whole values at each tick.
  for (int tick = 1; tick <= 20; ++tick) {
    canvas->fade(0.05);
    EXPECT_NEAR(canvas->alphaAt(100, 50), a0 * std::pow(0.95, tick), 2 + 0.02 * a0) << "tick " << tick;
  }
  // Fading multiplies what is left and so only approaches zero; clearing has to reach it at once.
  canvas->clear();
  EXPECT_EQ(canvas->alphaAt(100, 50), 0);
}

}  // namespace
}  // namespace orvina::platform
