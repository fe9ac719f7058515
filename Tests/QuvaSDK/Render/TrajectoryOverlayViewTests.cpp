#include "QuvaSDK/Render/TrajectoryOverlayView.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/View/Canvas.h"
#include "Platform/View/Window.h"
#include "QuvaSDK/Render/DefaultTrajectoryEffectRenderer.h"
#include "QuvaSDK/Render/TrajectoryBinding.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using orvina::platform::NotificationCenter;
using orvina::platform::PointerEvent;
using orvina::platform::PointerPhase;
using orvina::platform::Window;

// One sampling period of 1/30 s and a little more: each advance wakes the sampler once.
constexpr auto kSample = 34ms;

// Records what the overlay tells its effect renderer.
class RecordingEffectRenderer final : public TrajectoryEffectRendering {
 public:
  std::shared_ptr<orvina::platform::View> view() override { return view_; }
  void renderBegan(const std::vector<TrajectoryPoint>& points) override { began.insert(began.end(), points.begin(), points.end()); }
  void renderMoved(const std::vector<TrajectoryPoint>& points) override { moved.insert(moved.end(), points.begin(), points.end()); }
  void renderEnded(const std::vector<TrajectoryID>& ids) override { ended.insert(ended.end(), ids.begin(), ids.end()); }
  void reset() override { ++resets; }

  std::vector<TrajectoryPoint> began;
  std::vector<TrajectoryPoint> moved;
  std::vector<TrajectoryID> ended;
  int resets = 0;

 private:
  std::shared_ptr<orvina::platform::View> view_ = std::make_shared<orvina::platform::View>();
};

class TrajectoryOverlayViewTest : public ::testing::Test {
 protected:
  explicit TrajectoryOverlayViewTest(std::shared_ptr<TrajectoryEffectRendering> renderer = nullptr)
      : renderer_(renderer ? renderer : recorder_) {
    overlay_ = TrajectoryOverlayView::make(renderer_, main_.get_executor(), clock_, clock_, notifications_);
    overlay_->setFrame({{0, 0}, {500, 500}});
    window_.contentView()->addSubview(overlay_);
    window_.makeKey();
    window_.contentView()->layoutIfNeeded();
    binding_->attach(overlay_);
    binding_->update(true);
  }

  void send(PointerPhase phase, double x, double y, int button = 0) {
    window_.sendPointer(PointerEvent{phase, {x, y}, button});
    main_.poll();
  }
  void advance(ManualClock::Duration duration) {
    clock_.advance(duration);
    main_.poll();
  }
  bool tracking() const { return overlay_->activePoint().has_value(); }

  boost::asio::io_context main_;
  // Keeps poll() working after the last timer has stopped.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(main_);
  ManualClock clock_;
  NotificationCenter notifications_;
  Window window_{{500, 500}, 2.0, notifications_};
  std::shared_ptr<RecordingEffectRenderer> recorder_ = std::make_shared<RecordingEffectRenderer>();
  std::shared_ptr<TrajectoryEffectRendering> renderer_;
  std::shared_ptr<TrajectoryOverlayView> overlay_;
  std::vector<InteractionFrame> sent_;
  std::shared_ptr<TrajectoryBinding> binding_ = std::make_shared<TrajectoryBinding>(
      main_.get_executor(),
      [this](InteractionFrame frame) -> boost::asio::awaitable<void> {
        sent_.push_back(std::move(frame));
        co_return;
      },
      RealtimeSize{1920, 1080});
};

TEST_F(TrajectoryOverlayViewTest, FillModeMapsTheLeftEdgeAndTheCentreOfTheView) {
  struct Case {
    double x, y;
    double normalizedX, normalizedY;
  };
  // 1920x1080 filling 500x500: the media is about 888.9 wide, starting at about -194.4.
  for (const Case c : {Case{0, 250, 0.21875, 0.5}, Case{250, 250, 0.5, 0.5}, Case{499, 0, 0.780125, 0}}) {
    send(PointerPhase::down, c.x, c.y);
    ASSERT_FALSE(recorder_->began.empty());
    const auto& p = recorder_->began.back();
    EXPECT_NEAR(p.normalizedLocation.x, c.normalizedX, 1e-5) << c.x;
    EXPECT_NEAR(p.normalizedLocation.y, c.normalizedY, 1e-9) << c.y;
    EXPECT_EQ(p.location, (RealtimePoint{c.x, c.y}));
    EXPECT_DOUBLE_EQ(p.timestamp, mediaSeconds(clock_.now()));
    send(PointerPhase::up, c.x, c.y);
  }
  // Each press sent its point at once and the release its final one, in view coordinates.
  ASSERT_EQ(sent_.size(), 6u);
  EXPECT_EQ(sent_[0].points, (std::vector<RealtimePoint>{{0, 250}}));
  EXPECT_EQ(sent_[0].viewportSize, (RealtimeSize{500, 500}));
  EXPECT_EQ(sent_[0].contentMode, VideoContentMode::fill);
  EXPECT_EQ(window_.firstResponder(), overlay_.get());
  // Every trajectory had its own id.
  EXPECT_NE(recorder_->began[0].id, recorder_->began[1].id);
}

TEST_F(TrajectoryOverlayViewTest, APressInTheLetterboxOrWithAnotherButtonIsNotTaken) {
  overlay_->configure(VideoContentMode::fit, false, true);
  // Fitted, the media spans y 109.375 to 390.625.
  EXPECT_EQ(window_.contentView()->hitTest({250, 50}), window_.contentView().get());
  EXPECT_EQ(window_.contentView()->hitTest({250, 390.625}), window_.contentView().get());
  EXPECT_EQ(window_.contentView()->hitTest({250, 109.375}), overlay_.get());
  send(PointerPhase::down, 250, 50);
  send(PointerPhase::dragged, 250, 200);
  send(PointerPhase::down, 250, 250, 1);
  send(PointerPhase::down, 250, 250, 2);
  EXPECT_TRUE(recorder_->began.empty());
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(overlay_->isSampling());
}

TEST_F(TrajectoryOverlayViewTest, InteractionNeedsTheBindingTheHostAndAWindow) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"binding disabled", [&] { binding_->update(false); }},
      {"host does not request it", [&] { overlay_->configure(VideoContentMode::fill, false, false); }},
      {"binding released", [&] { binding_->detach(overlay_); }},
      {"binding gone", [&] { binding_.reset(); }},
      {"not in a window", [&] { overlay_->removeFromSuperview(); }},
      {"superview hidden", [&] { window_.contentView()->setHidden(true); }},
  };
  // Each condition alone makes the overlay unavailable.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(overlay_->isAvailable());
    cases[i].change();
    EXPECT_FALSE(overlay_->isAvailable());
    EXPECT_EQ(overlay_->hitTest({250, 250}), nullptr);
    // Put things back for the next row.
    window_.contentView()->setHidden(false);
    if (!overlay_->superview()) window_.contentView()->addSubview(overlay_);
    overlay_->configure(VideoContentMode::fill, false, true);
    if (!binding_) {
      binding_ = std::make_shared<TrajectoryBinding>(main_.get_executor(), [](InteractionFrame) -> boost::asio::awaitable<void> { co_return; },
                                                     RealtimeSize{1920, 1080});
    }
    binding_->attach(overlay_);
    binding_->update(true);
  }
}


TEST_F(TrajectoryOverlayViewTest, DragsBeyondTheVisibleVideoAreClampedJustInside) {
  overlay_->configure(VideoContentMode::fit, false, true);
  struct Case {
    double x, y;
    double expectedX, expectedY;
  };
  const double justBelow500 = std::nextafter(500.0, 0.0);
  const double justBelowBottom = std::nextafter(390.625, 0.0);
  for (const Case c : {Case{600, 250, justBelow500, 250}, Case{250, 480, 250, justBelowBottom},
                       Case{-30, 20, 0, 109.375}, Case{700, 900, justBelow500, justBelowBottom}}) {
    send(PointerPhase::down, 250, 250);
    send(PointerPhase::dragged, c.x, c.y);
    ASSERT_TRUE(tracking());
    const auto p = recorder_->moved.back();
    EXPECT_EQ(p.location, (RealtimePoint{c.expectedX, c.expectedY})) << c.x << "," << c.y;
    EXPECT_GE(p.normalizedLocation.x, 0);
    EXPECT_LT(p.normalizedLocation.x, 1);
    EXPECT_GE(p.normalizedLocation.y, 0);
    EXPECT_LT(p.normalizedLocation.y, 1);
    // The release outside sends the clamped point too.
    send(PointerPhase::up, c.x, c.y);
    EXPECT_EQ(sent_.back().points, (std::vector<RealtimePoint>{p.location}));
  }
}

TEST_F(TrajectoryOverlayViewTest, AStillMouseResendsItsPointEveryThirtiethOfASecond) {
  const int resets = recorder_->resets;
  send(PointerPhase::down, 100, 200);
  ASSERT_EQ(sent_.size(), 1u);
  for (int tick = 1; tick <= 3; ++tick) {
    advance(kSample);
    ASSERT_EQ(sent_.size(), 1u + tick);
    EXPECT_EQ(sent_.back().points, (std::vector<RealtimePoint>{{100, 200}}));
  }
  // A drag sends nothing itself; the next sample carries it.
  send(PointerPhase::dragged, 120, 210);
  EXPECT_EQ(sent_.size(), 4u);
  advance(kSample);
  EXPECT_EQ(sent_.back().points, (std::vector<RealtimePoint>{{120, 210}}));
  send(PointerPhase::up, 130, 220);
  EXPECT_EQ(sent_.back().points, (std::vector<RealtimePoint>{{130, 220}}));
  ASSERT_EQ(recorder_->ended.size(), 1u);
  EXPECT_EQ(recorder_->resets, resets + 1);  // only the press's own cancellation; a release resets nothing
  const auto count = sent_.size();
  advance(kSample);
  advance(kSample);
  EXPECT_EQ(sent_.size(), count);
  EXPECT_FALSE(overlay_->isSampling());
}

TEST_F(TrajectoryOverlayViewTest, CancellationTriggers) {
  Window otherWindow({10, 10}, 1.0, notifications_);
  struct Case {
    const char* name;
    std::function<void()> trigger;
    bool cancels;
  };
  const std::vector<Case> cases = {
      {"configure with the current values", [&] { overlay_->configure(VideoContentMode::fill, false, true); }, false},
      {"configure changing only mirrored", [&] { overlay_->configure(VideoContentMode::fill, true, true); }, true},
      {"configure changing only the content mode", [&] { overlay_->configure(VideoContentMode::fit, false, true); }, true},
      {"configure changing only requested", [&] { overlay_->configure(VideoContentMode::fill, false, false); }, true},
      {"a layout at the same size", [&] { overlay_->setNeedsLayout(); overlay_->layoutIfNeeded(); }, false},
      {"a resize", [&] { overlay_->setFrame({{0, 0}, {400, 500}}); overlay_->layoutIfNeeded(); }, true},
      {"Escape", [&] { window_.sendEscape(); }, true},
      {"hiding", [&] { overlay_->setHidden(true); }, true},
      {"leaving the window", [&] { overlay_->removeFromSuperview(); }, true},
      {"the application resigns active", [&] { notifications_.post(orvina::platform::kApplicationDidResignActive); }, true},
      {"its window resigns key", [&] { window_.resignKey(); }, true},
      {"another window resigns key", [&] { otherWindow.resignKey(); }, false},
      {"the binding disables it", [&] { binding_->update(false); }, true},
      {"the binding goes away, seen at the next sample", [&] { binding_.reset(); advance(kSample); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the starting state.
    overlay_->setHidden(false);
    if (!overlay_->superview()) window_.contentView()->addSubview(overlay_);
    overlay_->setFrame({{0, 0}, {500, 500}});
    overlay_->configure(VideoContentMode::fill, false, true);
    window_.contentView()->layoutIfNeeded();
    if (!binding_) {
      binding_ = std::make_shared<TrajectoryBinding>(
          main_.get_executor(), [](InteractionFrame) -> boost::asio::awaitable<void> { co_return; },
          RealtimeSize{1920, 1080});
    }
    binding_->attach(overlay_);
    binding_->update(true);
    send(PointerPhase::down, 250, 250);
    ASSERT_TRUE(tracking());
    const auto id = overlay_->activePoint()->id;
    const auto resets = recorder_->resets;
    const auto ended = recorder_->ended.size();
    const auto sentBefore = sent_.size();

    c.trigger();
    EXPECT_EQ(tracking(), !c.cancels);
    EXPECT_EQ(overlay_->isSampling(), !c.cancels);
    if (c.cancels) {
      EXPECT_GT(recorder_->resets, resets);
      ASSERT_EQ(recorder_->ended.size(), ended + 1);
      EXPECT_EQ(recorder_->ended.back(), id);
      // Nothing more is sent, and a release afterwards does nothing.
      send(PointerPhase::up, 260, 260);
      advance(kSample);
      EXPECT_EQ(recorder_->ended.size(), ended + 1);
      EXPECT_EQ(sent_.size(), sentBefore);
    } else {
      EXPECT_EQ(recorder_->resets, resets);
      send(PointerPhase::up, 250, 250);
    }
  }
}

TEST(TrajectoryOverlayViewDefaultRendererTest, TheOverlayMidDragShowsTheDefaultEffectInTheGallery) {
  boost::asio::io_context main;
  ManualClock clock;
  NotificationCenter notifications;
  Window window({320, 180}, 2.0, notifications);
  window.contentView()->backgroundColor = orvina::platform::Color{0.1, 0.1, 0.3, 1};
  auto renderer = DefaultTrajectoryEffectRenderer::make(main.get_executor(), clock);
  auto overlay = TrajectoryOverlayView::make(renderer, main.get_executor(), clock, clock, notifications);
  overlay->setFrame({{0, 0}, {320, 180}});
  window.contentView()->addSubview(overlay);
  window.contentView()->layoutIfNeeded();
  auto binding = std::make_shared<TrajectoryBinding>(
      main.get_executor(), [](InteractionFrame) -> boost::asio::awaitable<void> { co_return; }, RealtimeSize{1280, 720});
  binding->attach(overlay);
  binding->update(true);

  window.sendPointer({PointerPhase::down, {60, 120}});
  for (int i = 1; i <= 10; ++i) {
    window.sendPointer({PointerPhase::dragged, {60.0 + 18 * i, 120.0 - 7 * i}});
    clock.advance(17ms);
    main.poll();
  }
  EXPECT_EQ(renderer->activeTrajectoryCount(), 1u);
  const auto image = orvina::platform::renderView(*window.contentView(), clock.now(), 2.0);
  std::filesystem::create_directories(QUVA_VIEW_GALLERY_DIR);
  EXPECT_TRUE(image.writePng(std::filesystem::path(QUVA_VIEW_GALLERY_DIR) / "overlay-mid-drag.png"));
  const auto dot = image.pixel(2 * 240, 2 * 50);
  EXPECT_EQ(dot.red, 255);
  const auto trailStart = image.pixel(2 * 69, 2 * 116);  // on the first segment, faded by ten ticks
  EXPECT_GT(trailStart.green, trailStart.red);
  EXPECT_EQ(image.pixel(2, 2), (orvina::platform::RgbaImage::Pixel{25, 25, 76, 255}));
  window.sendPointer({PointerPhase::up, {240, 50}});
  EXPECT_EQ(renderer->activeTrajectoryCount(), 0u);
}

}  // namespace
}  // namespace quva
