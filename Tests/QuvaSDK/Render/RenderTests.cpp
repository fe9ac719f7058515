/*
 * Tests the pieces that put video into a view, each without a render controller. A binding is
 * driven through recorded attach and detach calls, and the registry is checked to tell track
 * instances apart. The decoded preview runs from a dispatcher, which takes frames at any time,
 * through a presenter to the attached view; nothing is drawn until the test polls the main
 * context. The camera preview presenter works against a fake engine, whose recorded canvases show
 * which view and mirror mode were bound last.
 */
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Render/DecodedVideoPreview.h"
#include "QuvaSDK/Render/RtcCameraPreviewPresenter.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "Support/RecordingRealtimeVideoView.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using namespace std::chrono_literals;

// Makes bindings whose callbacks write into calls. The callbacks hold a plain pointer to the
// recorder, so it must outlive the bindings it makes.
struct BindingRecorder {
  std::vector<std::string> calls;
  bool failAttach = false;

  std::shared_ptr<VideoRenderBinding> binding(const std::shared_ptr<RtcVideoView>& first) {
    return std::make_shared<VideoRenderBinding>(
        [this, first](const std::shared_ptr<RtcVideoView>& view, VideoContentMode) {
          // Thrown before the call is recorded, so a refused attach leaves no entry.
          if (failAttach) throw QuvaError(QuvaErrorCode::invalidConfiguration, "refused");
          calls.push_back(view == first ? "attach first" : "attach second");
        },
        [this, first](const std::shared_ptr<RtcVideoView>& view) {
          calls.push_back(view == first ? "detach first" : "detach second");
        });
  }
};

TEST(VideoRenderBindingTest, KeepsOneAttachedViewAndDetachesOnlyThatView) {
  BindingRecorder recorder;
  const auto first = std::make_shared<RtcVideoView>();
  const auto second = std::make_shared<RtcVideoView>();
  const auto binding = recorder.binding(first);
  binding->attach(first, VideoContentMode::fit);
  // Attaching the same view again, here with another content mode, runs the attach callback again
  // with no detach in between.
  binding->attach(first, VideoContentMode::fill);
  // The second view is not attached yet, so this adds no call to the list.
  binding->detach(second);
  // The old view is let go before the new one is attached, as the expected order of calls shows.
  binding->attach(second, VideoContentMode::fit);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"attach first", "attach first", "detach first", "attach second"}));
  EXPECT_EQ(binding->attachedView(), second);

  recorder.failAttach = true;
  EXPECT_THROW(binding->attach(first, VideoContentMode::fit), QuvaError);
  EXPECT_EQ(binding->attachedView(), nullptr);  // the second was let go, the first never recorded
}

TEST(VideoRenderRegistryTest, KeysBindingsByTheTrackInstanceNotItsIdText) {
  VideoRenderRegistry registry;
  BindingRecorder recorder;
  const auto view = std::make_shared<RtcVideoView>();
  // Held by a pointer so that the test can end the track's life while its binding is still
  // registered.
  auto track = std::make_unique<RealtimeVideoTrack>("camera");
  const auto binding = recorder.binding(view);
  registry.registerBinding(*track, binding);
  EXPECT_EQ(registry.binding(*track), binding);
  track.reset();
  const RealtimeVideoTrack later("camera");  // same id text, possibly the same address
  EXPECT_EQ(registry.binding(later), nullptr);
  registry.unregister(later);  // nothing to remove: fine
}

TEST(DecodedVideoPreviewTest, DeliversOnlyTheNewestFrameOncePerMainThreadTurn) {
  boost::asio::io_context main;
  const auto presenter = std::make_shared<DecodedVideoPreviewPresenter>();
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  // Set before there is a view; attach() then has to carry the flip over to it.
  presenter->setMirrored(true);
  presenter->attach(view, VideoContentMode::fit);
  EXPECT_TRUE(view->isDecodedPreviewFlipped());
  const auto dispatcher = std::make_shared<DecodedVideoPreviewDispatcher>(presenter, main.get_executor());
  // All three arrive before the main context runs, so they fall into one turn: frames 1 and 2 are
  // replaced and only 3 is drawn.
  for (const std::int64_t time : {1, 2, 3}) dispatcher->enqueue(quva::testing::nv12Frame(16, 16, time));
  orvina::testing::runUntilIdle(main);
  EXPECT_EQ(view->displayedFrameCount(), 1u);
  EXPECT_EQ(view->lastDisplayedFrame()->timestampUs(), 3);

  dispatcher->enqueue(quva::testing::nv12Frame(16, 16, 4));
  // The frame is taken back before the main context gets its turn, so that turn draws nothing and
  // the count stays at 1.
  dispatcher->dropPendingFrame();
  orvina::testing::runUntilIdle(main);
  EXPECT_EQ(view->displayedFrameCount(), 1u);
  presenter->detach(view);
  EXPECT_FALSE(view->hasDecodedVideoPreview());
}

TEST(DecodedVideoPreviewTest, AFrameEnqueuedDuringADeliveryGetsOneMoreDelivery) {
  // A view whose first drawing hands the dispatcher another frame, as a capture thread could.
  class ReenteringView final : public quva::testing::RecordingRealtimeVideoView {
   public:
    std::shared_ptr<DecodedVideoPreviewDispatcher> dispatcher;
    void displayDecodedVideoFrame(const VideoFrame& frame, VideoContentMode mode) override {
      RecordingRealtimeVideoView::displayDecodedVideoFrame(frame, mode);
      // The base call has already counted this drawing, so the test is true for the first one
      // only. Without it every delivery would enqueue another frame and polling would never become
      // idle.
      if (displayedFrameCount() == 1) dispatcher->enqueue(quva::testing::nv12Frame(16, 16, 2));
    }
  };
  boost::asio::io_context main;
  const auto presenter = std::make_shared<DecodedVideoPreviewPresenter>();
  const auto view = std::make_shared<ReenteringView>();
  presenter->attach(view, VideoContentMode::fill);
  view->dispatcher = std::make_shared<DecodedVideoPreviewDispatcher>(presenter, main.get_executor());
  view->dispatcher->enqueue(quva::testing::nv12Frame(16, 16, 1));
  orvina::testing::runUntilIdle(main);
  EXPECT_EQ(view->displayedFrameCount(), 2u);
  EXPECT_EQ(view->lastDisplayedFrame()->timestampUs(), 2);
}

// The manager gets the same context as main and background executor, so a single poll() drives all
// of its work.
class RtcCameraPreviewPresenterTest : public quva::testing::RtcAdapterFixture {
 protected:
  void SetUp() override {
    const auto initialized = orvina::testing::start(io_, manager_->initialize());
    poll();
    // Capture is started only after initialization is known to have succeeded; a failure is thrown
    // here.
    initialized->rethrow();
    manager_->startCameraCapture({"cam", 640, 360, 15}, {}, {});
  }

  std::vector<RtcVideoCanvas> canvases() const { return provider_->engine()->canvases(); }

  std::shared_ptr<RtcManager> manager_ = RtcManager::make(RtcEngineManager::make("app", provider_, runtime()), 15s,
                                                          {io_.get_executor(), io_.get_executor(), &clock_});
  std::shared_ptr<quva::testing::RecordingRealtimeVideoView> view_ = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
};

TEST_F(RtcCameraPreviewPresenterTest, FollowsTheViewsMirroringUnlessTheSourceIsMirrored) {
  const auto presenter = std::make_shared<RtcCameraPreviewPresenter>(manager_, false);
  presenter->attach(view_, VideoContentMode::fit);
  ASSERT_NE(view_->nativeVideoPreview(), nullptr);
  ASSERT_EQ(canvases().size(), 1u);
  EXPECT_EQ(canvases()[0].view, view_->nativeVideoPreview());
  EXPECT_EQ(canvases()[0].mirrorMode, RtcMirrorMode::disabled);
  // Each new bind adds to the recorded canvases, so back() is the latest state.
  view_->setMirrored(true);  // the update handler binds again
  EXPECT_EQ(canvases().back().mirrorMode, RtcMirrorMode::enabled);

  presenter->sourceMirrored = true;
  // The view no longer asks for mirroring, but a mirrored source wins and the mode stays enabled.
  view_->setMirrored(false);
  EXPECT_EQ(canvases().back().mirrorMode, RtcMirrorMode::enabled);

  presenter->detach(std::make_shared<quva::testing::RecordingRealtimeVideoView>());  // not its view: nothing
  EXPECT_NE(view_->nativeVideoPreview(), nullptr);
  presenter->detach(view_);
  EXPECT_EQ(view_->nativeVideoPreview(), nullptr);
  // Detaching also reaches the engine, as a last canvas without a view.
  EXPECT_EQ(canvases().back().view, nullptr);
}

}  // namespace
}  // namespace quva
