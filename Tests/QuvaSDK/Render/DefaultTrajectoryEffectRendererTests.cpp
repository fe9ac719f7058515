/*
 * Checks how a pressed drag leaves a trail that fades with a timer and is finally cleared. The
 * fixture places the renderer in a 200x100 point window at scale 2 and drives time by hand: the
 * clock is advanced first, then the main loop is polled so that the due tick runs. Tests feed
 * began, moved and ended events and read back the trail canvas's alpha, the idle tick count and
 * the timer's sleepers. The last test renders the whole window to an image and checks single
 * pixels.
 */
#include "QuvaSDK/Render/DefaultTrajectoryEffectRenderer.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/View/Canvas.h"
#include "Platform/View/Window.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using orvina::platform::NotificationCenter;
using orvina::platform::Window;

// A tick of the 1/60 s timer: each advance wakes it once, as it sleeps again from its wake-up.
constexpr auto kTick = 17ms;

TrajectoryPoint point(const std::string& id, double x, double y, double timestamp = 1000) {
  return {TrajectoryID{id}, {x, y}, {0, 0}, timestamp};
}

class DefaultTrajectoryEffectRendererTest : public ::testing::Test {
 protected:
  // The layout pass at the end gives the renderer its trail canvas before the first event: 200
  // points at scale 2 make it 400 pixels wide.
  DefaultTrajectoryEffectRendererTest() {
    renderer_->setFrame({{0, 0}, {200, 100}});
    renderer_->resizesWithSuperview = true;
    window_.contentView()->addSubview(renderer_);
    window_.contentView()->layoutIfNeeded();
  }

  void tick() {
    // 17 ms is just over the 16.67 ms period, so one advance makes one sleep due. The tick itself
    // runs only in the poll.
    clock_.advance(kTick);
    main_.poll();
  }

  // A drag from (40, 50) to (100, 50) that stays pressed. The poll lets the timer start sleeping,
  // as it does at once when the events come from the main loop itself.
  void dragAndHold() {
    renderer_->renderBegan({point("a", 40, 50)});
    renderer_->renderMoved({point("a", 100, 50)});
    main_.poll();
  }

  // Trail alpha at (70, 50) in points, on the middle of the segment.
  int trailAlpha() const {
    // The canvas is addressed in pixels: at scale 2 the point (70, 50) is pixel (140, 100), at
    // scale 1 it is (70, 50).
    const auto* trail = renderer_->trailCanvas();
    const double scale = trail->scale();
    return trail->alphaAt(std::int32_t(70 * scale), std::int32_t(50 * scale));
  }

  // The loop, clock and window are declared before the renderer that uses them, so they are
  // destroyed after it.
  boost::asio::io_context main_;
  // Keeps poll() working after the timer has stopped.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(main_);
  ManualClock clock_;
  NotificationCenter notifications_;
  Window window_{{200, 100}, 2.0, notifications_};
  std::shared_ptr<DefaultTrajectoryEffectRenderer> renderer_ =
      DefaultTrajectoryEffectRenderer::make(main_.get_executor(), clock_);
};

TEST_F(DefaultTrajectoryEffectRendererTest, HeldStillTheTrailFadesFivePercentPerTickAndNeverClears) {
  dragAndHold();
  ASSERT_NE(renderer_->trailCanvas(), nullptr);
  EXPECT_EQ(renderer_->trailCanvas()->pixelWidth(), 400);
  const int a0 = trailAlpha();
  ASSERT_GT(a0, 200);
  for (int n = 1; n <= 150; ++n) {
    tick();
    // Later ticks are left out because the curve nears the size of the rounding error. With a
    // start of 255, tick 10 gives 152.7 and accepts 149.2 to 153.7; at tick 40 only about 33 is
    // left.
    if (n % 10 == 0 && n <= 40) {
      // Eight-bit steps round every tick down a little: allow a little per tick below the exact curve.
      const double exact = a0 * std::pow(0.95, n);
      EXPECT_LE(trailAlpha(), exact + 1) << "tick " << n;
      EXPECT_GE(trailAlpha(), exact - n * 0.15 - 2) << "tick " << n;
    }
  }
  // By tick 150 the exact curve is far below one eight-bit step, but a pressed trajectory keeps
  // the idle count at 0, so the trail is never cleared and the timer goes on.
  EXPECT_TRUE(renderer_->hasTrailPixels());
  EXPECT_EQ(renderer_->idleFadeFrameCount(), 0);
  EXPECT_TRUE(renderer_->isAnimating());
  EXPECT_EQ(renderer_->activeTrajectoryCount(), 1u);
}

TEST_F(DefaultTrajectoryEffectRendererTest, TheSixtyFifthIdleTickClearsTheTrailAndStopsTheTimer) {
  dragAndHold();
  // Ending "a" leaves no active trajectory, which starts the idle count. The unknown id in the
  // same list must be ignored without disturbing that.
  renderer_->renderEnded({TrajectoryID{"a"}, TrajectoryID{"never began"}});
  // Stops one tick short of the limit, so the single tick below is the one that clears.
  for (int n = 1; n <= 64; ++n) tick();
  EXPECT_TRUE(renderer_->hasTrailPixels());
  EXPECT_EQ(renderer_->idleFadeFrameCount(), 64);
  EXPECT_TRUE(renderer_->isAnimating());

  tick();
  EXPECT_FALSE(renderer_->hasTrailPixels());
  EXPECT_EQ(renderer_->idleFadeFrameCount(), 0);
  EXPECT_FALSE(renderer_->isAnimating());
  EXPECT_EQ(trailAlpha(), 0);
  // The timer must have ended, not merely gone back to sleep with nothing to do.
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST_F(DefaultTrajectoryEffectRendererTest, AScaleChangeRebuildsTheCanvasAndDropsTheTrail) {
  dragAndHold();
  ASSERT_TRUE(renderer_->hasTrailPixels());
  window_.setBackingScale(1.0);
  // Layout is where the canvas is compared with the window's scale, so the change takes effect
  // only in this pass.
  renderer_->setNeedsLayout();
  window_.contentView()->layoutIfNeeded();
  EXPECT_FALSE(renderer_->hasTrailPixels());
  EXPECT_EQ(renderer_->trailCanvas()->pixelWidth(), 200);
  EXPECT_EQ(trailAlpha(), 0);
  // The same size and scale again keeps what is drawn.
  renderer_->renderMoved({point("a", 40, 50)});
  // The move above could draw because "a" survived the rebuild: only its pixels were dropped, not
  // the trajectory.
  renderer_->setNeedsLayout();
  window_.contentView()->layoutIfNeeded();
  EXPECT_TRUE(renderer_->hasTrailPixels());
}

TEST_F(DefaultTrajectoryEffectRendererTest, MovesAddSegmentsOnlyForKnownTrajectoriesAndHalfAPointOrMore) {
  struct Case {
    const char* name;
    std::vector<TrajectoryPoint> began;
    TrajectoryPoint moved;
    bool segment;
  };
  const std::vector<Case> cases = {
      {"unknown trajectory is added without a segment", {}, point("b", 100, 50, 1003), false},
      {"a move just under half a point", {point("a", 40, 50)}, point("a", 40.49, 50), false},
      {"a move of half a point", {point("a", 40, 50)}, point("a", 40.5, 50), true},
  };
  // All cases share one renderer, so the reset must remove the trajectory and pixels of the case
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_->reset();
    renderer_->renderBegan(c.began);
    renderer_->renderMoved({c.moved});
    // The limit is inclusive: from x = 40, a move to 40.49 draws nothing and a move to 40.5 draws.
    // Both values in that last step are exact in binary, so the comparison is not blurred by
    // rounding.
    EXPECT_EQ(renderer_->hasTrailPixels(), c.segment);
    EXPECT_EQ(renderer_->activeTrajectoryCount(), 1u);
    EXPECT_TRUE(renderer_->isAnimating());
  }
}

TEST_F(DefaultTrajectoryEffectRendererTest, LeavingTheWindowResetsAndClicksPassThrough) {
  dragAndHold();
  // The point lies inside the renderer, yet the hit goes to the view beneath it.
  EXPECT_EQ(window_.contentView()->hitTest({70, 50}), window_.contentView().get());
  renderer_->removeFromSuperview();
  EXPECT_EQ(renderer_->activeTrajectoryCount(), 0u);
  EXPECT_FALSE(renderer_->hasTrailPixels());
  EXPECT_FALSE(renderer_->isAnimating());
}

TEST_F(DefaultTrajectoryEffectRendererTest, ATickAfterTheRendererIsGoneDoesNothing) {
  dragAndHold();
  // The superview shares ownership, so the renderer has to leave it before the reset below can
  // release the last reference. The began event then starts the timer again outside a window.
  renderer_->removeFromSuperview();
  renderer_->renderBegan({point("a", 40, 50)});
  renderer_.reset();
  clock_.advance(kTick);
  main_.poll();
  // The tick that was still due must end on its own, without going back to sleep for a renderer
  // that no longer exists.
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST_F(DefaultTrajectoryEffectRendererTest, DrawsTheTrailAndTheTouchMarkerIntoTheGallery) {
  window_.contentView()->backgroundColor = orvina::platform::Color::black();
  dragAndHold();
  // At scale 2 the pressed point (100, 50) is pixel (200, 100) and the middle of the trail is
  // (140, 100). The glow is probed 12 pixels, or 6 points, below that.
  const auto image = orvina::platform::renderView(*window_.contentView(), clock_.now(), 2.0);
  std::filesystem::create_directories(QUVA_VIEW_GALLERY_DIR);
  EXPECT_TRUE(image.writePng(std::filesystem::path(QUVA_VIEW_GALLERY_DIR) / "trajectory-effect.png"));
  // The white dot at the pressed position; the trail green-white; far away stays black.
  const auto dot = image.pixel(200, 100);
  EXPECT_EQ(dot.red, 255);
  EXPECT_EQ(dot.blue, 255);
  const auto trail = image.pixel(140, 100);
  EXPECT_GT(trail.green, 200);
  EXPECT_GT(trail.alpha, 200);
  const auto glowEdge = image.pixel(140, 100 + 12);
  EXPECT_GT(glowEdge.green, glowEdge.red);
  EXPECT_EQ(image.pixel(10, 10), (orvina::platform::RgbaImage::Pixel{0, 0, 0, 255}));
}

}  // namespace
}  // namespace quva
