// The render controller over the real RTC manager and the scripted engine, showing its remote track
// in the SDK's video view on the headless view kit: engine callbacks run on io_, the main thread is
// main_; both are polled by the test, and time is the manual clock.

#include "Platform/View/Canvas.h"
#include "Platform/View/Window.h"
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Render/KitRealtimeVideoView.h"
#include "QuvaSDK/Render/RenderController.h"
#include "QuvaSDK/Render/TrajectoryOverlayView.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace quva {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvina::platform::PointerEvent;
using orvina::platform::PointerPhase;
using orvina::platform::Window;

class RenderViewIntegrationTest : public quva::testing::RtcAdapterFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(finish(manager_->initialize())->done);
    engine()->setJoinReply(7);
    finish(manager_->joinRoom({"room", "me", "token"}))->rethrow();
    engine()->addUser(42, "bot");
    RenderController::Options options;
    options.rtcManager = manager_;
    options.mainExecutor = main_.get_executor();
    options.backgroundExecutor = io_.get_executor();
    options.sleeper = &clock_;
    options.errorListener = [](const QuvaError&) {};
    options.frameInterpolationSupportChecker = [](RealtimeSize) { return true; };
    options.deviceSupportsInterpolation = [] { return true; };
    controller_ = RenderController::make(std::move(options));
  }

  std::shared_ptr<quva::testing::FakeRtcEngine> engine() const { return provider_->engine(); }
  void pollAll() {
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> finish(asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    pollAll();
    return outcome;
  }
  void onMain(const std::function<void()>& work) {
    asio::post(main_, work);
    pollAll();
  }
  void emitFrame(std::int64_t timeMs) {
    engine()->emitRemoteVideoFrame(RtcOutputVideoFrame{quva::testing::nv12Picture(16, 8), timeMs}, 42, "room");
    pollAll();
  }
  // A drag inside the view, then the sampler's next tick, all on the main thread.
  void drag(Window& window) {
    onMain([&] {
      window.sendPointer({PointerPhase::down, {20, 10}});
      window.sendPointer({PointerPhase::dragged, {30, 12}});
    });
    clock_.advance(34ms);
    pollAll();
    onMain([&] { window.sendPointer({PointerPhase::up, {30, 12}}); });
  }

  boost::asio::io_context main_;
  std::shared_ptr<RtcEngineManager> engines_ = RtcEngineManager::make("app", provider_, runtime());
  std::shared_ptr<RtcManager> manager_ =
      RtcManager::make(engines_, 15s, {main_.get_executor(), io_.get_executor(), &clock_});
  std::shared_ptr<RenderController> controller_;
};

TEST_F(RenderViewIntegrationTest, EngineFramesShowInTheViewAndDragsReachTheListenerOnlyWhileEnabled) {
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  std::vector<InteractionFrame> heard;
  std::shared_ptr<KitRealtimeVideoView> view;
  Window window({64, 32}, 1.0);
  onMain([&] {
    controller_->registerRemoteTrack(track, {16, 8}, [&](InteractionFrame frame) -> asio::awaitable<void> {
      heard.push_back(std::move(frame));
      co_return;
    });
    controller_->setRemoteStream(RemoteStream{"room", "bot"});
    view = KitRealtimeVideoView::make(main_.get_executor(), clock_, clock_, track);
    view->kitView()->setFrame({{0, 0}, {64, 32}});
    window.contentView()->addSubview(view->kitView());
  });
  ASSERT_NE(view->trajectoryOverlay(), nullptr);

  // Interaction is on, but no frame has been shown yet.
  onMain([&] { controller_->setInteractionEnabled(true); });
  drag(window);
  EXPECT_TRUE(heard.empty());

  emitFrame(1000);
  EXPECT_EQ(view->remoteFrameCount(), 1u);
  const auto image = orvina::platform::renderView(*window.contentView(), clock_.now(), 1.0);
  // The engine's picture (a ramp of bytes) fills the view instead of the view's black.
  const auto pixel = image.pixel(32, 16);
  EXPECT_GT(pixel.red + pixel.green + pixel.blue, 150);
  EXPECT_EQ(pixel.alpha, 255);

  drag(window);
  ASSERT_GE(heard.size(), 2u);  // the press, the tick and the release
  EXPECT_EQ(heard.front().points, (std::vector<RealtimePoint>{{20, 10}}));
  EXPECT_EQ(heard.back().points, (std::vector<RealtimePoint>{{30, 12}}));
  EXPECT_EQ(heard.front().viewportSize, (RealtimeSize{64, 32}));

  const auto count = heard.size();
  onMain([&] { controller_->setInteractionEnabled(false); });
  drag(window);
  EXPECT_EQ(heard.size(), count);
  onMain([&] { view.reset(); });
  // The registry is process-wide: leave no binding of this test's main thread behind.
  finish(controller_->resetRemoteTrack(nullptr))->rethrow();
}

}  // namespace
}  // namespace quva
