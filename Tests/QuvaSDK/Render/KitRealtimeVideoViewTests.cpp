/*
 * Checks the view that shows a track's video, from incoming frames to rendered pixels. Remote
 * frames are retimed and queued on a decoded layer, local frames are validated and copied into
 * pooled buffers, and a camera preview replaces that layer with a native canvas fed by a frame
 * sink. Attachment goes through the shared registries and follows the window: entering attaches to
 * the track and makes the trajectory overlay, leaving undoes both. The tests run the main loop and
 * the clock by hand, and several save their rendered pictures to the gallery directory.
 */
#include "QuvaSDK/Render/KitRealtimeVideoView.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/View/Canvas.h"
#include "Platform/View/Window.h"
#include "QuvaSDK/Render/DecodedVideoPreview.h"
#include "QuvaSDK/Render/DefaultTrajectoryEffectRenderer.h"
#include "QuvaSDK/Render/NativePreviewCanvasView.h"
#include "QuvaSDK/Render/RtcCameraPreviewPresenter.h"
#include "QuvaSDK/Render/TrajectoryBinding.h"
#include "QuvaSDK/Render/TrajectoryOverlayView.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <thread>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using orvina::platform::MutablePixelBuffer;
using orvina::platform::PixelFormat;
using orvina::platform::RgbaImage;
using orvina::platform::Window;
using Pixel = RgbaImage::Pixel;

constexpr std::string_view kInvalid = "Video preview frame is invalid";

// Creates the directory when needed; an existing one is no error, so each test can call this
// without depending on another.
std::filesystem::path galleryPath(const std::string& name) {
  const std::filesystem::path directory = QUVA_VIEW_GALLERY_DIR;
  std::filesystem::create_directories(directory);
  return directory / name;
}

// An NV12 frame of one grey level; each plane has its own buffer.
VideoFrame nv12Frame(std::int64_t width, std::int64_t height, std::int64_t stride) {
  ByteBuffer luma(std::vector<std::uint8_t>(std::size_t(stride * height), 100));
  // Chroma has half as many rows as luma, with the same stride because its U and V bytes are
  // interleaved. The value 128 is neutral, which leaves pure grey.
  ByteBuffer chroma(std::vector<std::uint8_t>(std::size_t(stride * (height / 2)), 128));
  return VideoFrame({width, height, VideoPixelFormat::nv12}, 0, VideoRotation::rotation0,
                    VideoFramePlanes{VideoFramePlane(luma, stride, 0), VideoFramePlane(chroma, stride, 0)});
}

// A remote picture: the left half red, the right half blue.
PixelBuffer halvesPicture(std::int32_t width, std::int32_t height) {
  MutablePixelBuffer buffer(PixelFormat::bgra, width, height);
  auto plane = buffer.plane(0);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* p = plane.data + y * plane.bytesPerRow + x * 4;
      // Bytes are in BGRA order, so the left half gets its 255 in the third byte, red, and the
      // right half in the first, blue.
      const bool left = x < width / 2;
      p[0] = left ? 0 : 255;
      p[1] = 0;
      p[2] = left ? 255 : 0;
      p[3] = 255;
    }
  }
  return std::move(buffer).freeze();
}

// The frame's own presentation time is always zero, so a later time seen on the layer can only
// come from the view's retiming.
RealtimeVideoFrame remoteFrame(MediaTime duration, PixelBuffer picture = halvesPicture(4, 2)) {
  return RealtimeVideoFrame(std::move(picture), MediaTime::zero(), duration);
}

class KitRealtimeVideoViewTest : public ::testing::Test {
 protected:
  boost::asio::io_context main_;
  ManualClock clock_;
  // The view starts without a track and outside a window; tests that need attachment add both
  // themselves.
  std::shared_ptr<KitRealtimeVideoView> view_ = KitRealtimeVideoView::make(main_.get_executor(), clock_, clock_);
};

TEST_F(KitRealtimeVideoViewTest, RemoteFramesAreRetimedOnTheViewsOwnTimebase) {
  const MediaTime ms40(40, 1000);
  view_->displayRemoteVideoFrame(remoteFrame(ms40), VideoContentMode::fill);
  view_->displayRemoteVideoFrame(remoteFrame(ms40), VideoContentMode::fill);
  auto* layer = view_->decodedVideoLayer();
  ASSERT_NE(layer, nullptr);
  // Both frames carry the same time of zero, yet neither replaces the other: the view gives them
  // places one after the other.
  EXPECT_EQ(layer->pendingCount(), 2u);
  // Two frames of 40 ms each reserve the timebase up to 80 ms, where the next frame would start.
  EXPECT_EQ(view_->nextDecodedVideoPresentationTime(), MediaTime(80, 1000));
  // The first is due now, the second 40 ms later.
  EXPECT_EQ(layer->currentSample(clock_.now())->presentationTime, MediaTime::zero());
  EXPECT_EQ(layer->currentSample(clock_.now() + 40ms)->presentationTime, ms40);

  // After a pause the next frame is shown at once; without a usable duration it reserves 1/24 s.
  clock_.advance(1s);
  // Neither duration can advance the timebase, so the view has to put its own in its place.
  const struct {
    MediaTime duration;
  } durations[] = {{MediaTime::zero()}, {MediaTime::invalid()}};
  // The clock stands at 1 s, well past the reserved 80 ms, so the start moves up to now. The first
  // frame then reserves up to 1 + 1/24 s and the second, starting there, up to 1 + 2/24 s.
  MediaTime expectedStart(1, 1);
  for (const auto& c : durations) {
    view_->displayRemoteVideoFrame(remoteFrame(c.duration), VideoContentMode::fill);
    EXPECT_EQ(view_->nextDecodedVideoPresentationTime(), expectedStart + MediaTime(1, 24));
    expectedStart = expectedStart + MediaTime(1, 24);
  }
}

TEST_F(KitRealtimeVideoViewTest, InvalidLocalFramesAreLoggedAndDropped) {
  testing::ScopedLogCapture log{QuvaLoggerOption::business};
  ByteBuffer bytes(std::vector<std::uint8_t>(64, 1));
  // All planes share one 64-byte buffer, so a case controls what fits through stride, offset and
  // length alone.
  const auto plane = [&](std::int64_t stride, std::int64_t offset, std::optional<std::int64_t> length) {
    return VideoFramePlane(bytes, stride, offset, length);
  };
  const auto frame = [](VideoPixelFormat format, std::int64_t width, std::int64_t height, VideoFramePlanes planes) {
    return VideoFrame({width, height, format}, 0, VideoRotation::rotation0, std::move(planes));
  };
  // The rows fail for different reasons. The i420 planes fit in the buffer, but the format is not
  // accepted. A BGRA row of 4 pixels needs 16 bytes and the short stride gives 8. A 4x4 luma plane
  // needs 16 bytes and the short length gives 12.
  const struct {
    const char* name;
    VideoFrame frame;
  } cases[] = {
      {"i420", frame(VideoPixelFormat::i420, 4, 4, {plane(4, 0, 16), plane(2, 16, 4), plane(2, 20, 4)})},
      {"odd nv12 width", frame(VideoPixelFormat::nv12, 3, 4, {plane(4, 0, 16), plane(4, 16, 8)})},
      {"missing nv12 plane", frame(VideoPixelFormat::nv12, 4, 4, {plane(4, 0, 16)})},
      {"short stride", frame(VideoPixelFormat::bgra, 4, 2, {plane(8, 0, 32)})},
      {"short length", frame(VideoPixelFormat::nv12, 4, 4, {plane(4, 0, 12), plane(4, 16, 8)})},
      {"offset beyond the data", frame(VideoPixelFormat::nv12, 4, 4, {plane(4, 0, 16), plane(4, 60, 4)})},
      // 2^62 x 4 rows wraps to 0 in 64 bits: it must not pass as "fits".
      {"stride times rows overflows", frame(VideoPixelFormat::bgra, 1, 4, {plane(std::int64_t(1) << 62, 0, 64)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count below proves exactly one record per rejected frame.
    log.sink->clear();
    view_->displayDecodedVideoFrame(c.frame, VideoContentMode::fit);
    EXPECT_EQ(view_->displayedFrameCount(), 0u);
    ASSERT_EQ(log.sink->records().size(), 1u);
    EXPECT_EQ(log.sink->records()[0].type, orvina::platform::LogType::error);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(log.sink->records()[0].text.rfind("[Quva][Render] ", 0), 0u);
    EXPECT_NE(log.sink->records()[0].text.find("显示本地视频帧失败 (Failed to Display Local Video Frame)"), std::string::npos);
    EXPECT_NE(log.sink->records()[0].text.find(std::string(kInvalid)), std::string::npos);
  }
  // The layer was made although every frame was refused, but nothing was ever queued on it.
  EXPECT_FALSE(view_->decodedVideoLayer()->currentSample(clock_.now()).has_value());
}

TEST(LocalPreviewPixelBufferTest, PlaneCopyRefusesOverflowingOffsetsAndCopiesStridedRows) {
  std::vector<std::uint8_t> target(8, 0);
  const orvina::platform::MutablePlaneView destination{target.data(), 4, 4, 2, 1};
  // Two rows of 4 bytes with a stride of 6; the 9s are padding and must not turn up in the target.
  ByteBuffer bytes(std::vector<std::uint8_t>{1, 2, 3, 4, 9, 9, 5, 6, 7, 8, 9, 9});
  copyPlane(VideoFramePlane(bytes, 6, 0), 4, 2, destination);
  EXPECT_EQ(target, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The stride is 2^62, so two rows span 2^63, one more than a signed 64-bit value can hold. The
  // check has to notice this before any address is computed from it.
  testing::expectQuvaError([&] { copyPlane(VideoFramePlane(bytes, INT64_MAX / 2 + 1, 0), 4, 2, destination); },
                  QuvaErrorCode::mediaError, kInvalid);
  testing::expectQuvaError([&] { copyPlane(VideoFramePlane(bytes, 6, 0), 4, 3, destination); }, QuvaErrorCode::mediaError,
                  kInvalid);  // more rows than the destination holds
}

TEST_F(KitRealtimeVideoViewTest, LocalPoolIsRemadeOncePerFormat) {
  // Two sizes over five frames, with repeats: a pool is made at the first 4x2 frame and again at
  // the first 8x4 frame, and the repeats reuse it.
  for (const auto& [width, height] : {std::pair{4, 2}, {4, 2}, {8, 4}, {8, 4}, {8, 4}}) {
    view_->displayDecodedVideoFrame(nv12Frame(width, height, width), VideoContentMode::fill);
  }
  EXPECT_EQ(view_->displayedFrameCount(), 5u);
  EXPECT_EQ(view_->localPreviewBuffers().poolsMade(), 2u);
  view_->clearDecodedVideoPreview();
  // Clearing removes the layer itself; the next frame has to make a new one.
  EXPECT_EQ(view_->decodedVideoLayer(), nullptr);
  view_->displayDecodedVideoFrame(nv12Frame(8, 4, 8), VideoContentMode::fill);
  EXPECT_EQ(view_->localPreviewBuffers().poolsMade(), 3u);  // clearing dropped the pool
}

TEST_F(KitRealtimeVideoViewTest, ShowsFitFillAndMirroredPictures) {
  Window window({40, 20}, 1.0);
  view_->kitView()->setFrame({{0, 0}, {40, 20}});
  window.contentView()->addSubview(view_->kitView());
  // A 4x2 picture in a 40x20 view has the view's own aspect: use a square one to see letterboxing.
  view_->displayRemoteVideoFrame(remoteFrame(MediaTime(1, 30), halvesPicture(2, 2)), VideoContentMode::fit);
  // Fitted into 40x20, the square picture becomes 20x20 and lies between x = 10 and x = 30. So x =
  // 2 is a bar, x = 12 is in the red half and x = 27 in the blue half.
  const auto fit = orvina::platform::renderView(*window.contentView(), clock_.now(), 1.0);
  EXPECT_EQ(fit.pixel(2, 10), (Pixel{0, 0, 0, 255}));      // letterbox
  EXPECT_EQ(fit.pixel(12, 10), (Pixel{255, 0, 0, 255}));   // left half red
  EXPECT_EQ(fit.pixel(27, 10), (Pixel{0, 0, 255, 255}));   // right half blue
  EXPECT_TRUE(fit.writePng(galleryPath("video-view-fit.png")));

  view_->displayRemoteVideoFrame(remoteFrame(MediaTime(1, 30), halvesPicture(2, 2)), VideoContentMode::fill);
  // The second frame is queued behind the first, which lasts 1/30 s. Rendering at the current time
  // would still show the fitted picture, so this looks 1 s ahead.
  const auto fill = orvina::platform::renderView(*window.contentView(), clock_.now() + 1s, 1.0);
  EXPECT_EQ(fill.pixel(2, 10), (Pixel{255, 0, 0, 255}));   // no letterbox
  EXPECT_TRUE(fill.writePng(galleryPath("video-view-fill.png")));

  view_->setMirrored(true);
  view_->setDecodedVideoPreviewMirrored(true);  // both: still mirrored, they do not cancel out
  // No new frame is sent: mirroring applies to the picture already showing, so the colours at the
  // two edges change places.
  const auto mirrored = orvina::platform::renderView(*window.contentView(), clock_.now() + 1s, 1.0);
  EXPECT_EQ(mirrored.pixel(2, 10), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(mirrored.pixel(37, 10), (Pixel{255, 0, 0, 255}));
  EXPECT_TRUE(mirrored.writePng(galleryPath("video-view-mirrored.png")));
}

TEST_F(KitRealtimeVideoViewTest, TheNativeCanvasFillsTheViewFromBelowAndShowsWhatTheEngineDraws) {
  Window window({40, 20}, 1.0);
  view_->kitView()->setFrame({{0, 0}, {40, 20}});
  window.contentView()->addSubview(view_->kitView());
  // Gives the view a decoded layer first, so that the attach below has something to replace.
  view_->displayRemoteVideoFrame(remoteFrame(MediaTime(1, 30)), VideoContentMode::fill);
  const auto manager = std::make_shared<testing::FakeRtcManager>(main_.get_executor(), clock_, clock_);
  const auto presenter = std::make_shared<RtcCameraPreviewPresenter>(manager, false);
  presenter->attach(view_, VideoContentMode::fit);

  // The decoded display made way for the canvas, which lies under everything and fills the view.
  EXPECT_EQ(view_->decodedVideoLayer(), nullptr);
  const auto canvasView = view_->nativePreviewCanvasView();
  // Stops here if there is no canvas, since the lines below dereference it.
  ASSERT_NE(canvasView, nullptr);
  EXPECT_EQ(view_->kitView()->subviews().front(), canvasView);
  EXPECT_EQ(view_->nativeVideoPreview(), canvasView->canvas());
  view_->kitView()->setFrame({{0, 0}, {80, 40}});
  // The canvas has taken over the new size once the view has been rendered.
  orvina::platform::renderView(*window.contentView(), clock_.now(), 1.0);
  EXPECT_EQ(canvasView->frame(), view_->kitView()->bounds());
  view_->kitView()->setFrame({{0, 0}, {40, 20}});
  view_->setMirrored(true);  // the presenter binds again, mirrored
  view_->setMirrored(false);
  // Each real change of mirroring binds the preview again with the new flag, which gives three
  // attaches and no detach between them.
  EXPECT_EQ(manager->calls(), (std::vector<std::string>{"attachCameraPreview fit false", "attachCameraPreview fit true",
                                                        "attachCameraPreview fit false"}));

  // The engine's pictures, from its own thread: only the newest of those waiting is shown.
  const auto sink = canvasView->canvas()->frameSink();
  ASSERT_NE(sink, nullptr);
  // Pictures given to the sink reach the canvas through the main loop, so the loop is drained
  // before each rendering.
  const auto render = [&] {
    orvina::testing::runUntilIdle(main_);
    return orvina::platform::renderView(*window.contentView(), clock_.now(), 1.0);
  };
  // Both pictures are handed over before the main loop runs again, and the join makes sure of it.
  // The first differs in size, mode and mirroring, so showing it by mistake would change the
  // pixels below.
  std::thread engine([&] {
    sink->drawFrame(halvesPicture(8, 8), RtcRenderMode::hidden, true);
    sink->drawFrame(halvesPicture(2, 2), RtcRenderMode::fit, false);
  });
  engine.join();
  const auto shown = render();
  // The older picture was replaced while waiting, so it is not counted as shown.
  EXPECT_EQ(canvasView->shownFrameCount(), 1u);
  EXPECT_EQ(shown.pixel(2, 10), (Pixel{0, 0, 0, 255}));     // letterbox
  EXPECT_EQ(shown.pixel(12, 10), (Pixel{255, 0, 0, 255}));  // left half red
  EXPECT_EQ(shown.pixel(27, 10), (Pixel{0, 0, 255, 255}));  // right half blue
  EXPECT_TRUE(shown.writePng(galleryPath("video-view-native-canvas.png")));
  sink->drawFrame(halvesPicture(2, 2), RtcRenderMode::hidden, true);
  // The hidden mode fills the view, so the edges are no longer bars, and the mirror flag puts blue
  // on the left.
  const auto mirrored = render();
  EXPECT_EQ(mirrored.pixel(2, 10), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(mirrored.pixel(37, 10), (Pixel{255, 0, 0, 255}));
  sink->clear();
  // The same pixel lay inside the picture a moment ago; black means that the sink's clear removed
  // it.
  EXPECT_EQ(render().pixel(12, 10), (Pixel{0, 0, 0, 255}));

  // Detaching removes the canvas; a picture the engine still had on its way shows nowhere.
  sink->drawFrame(halvesPicture(2, 2), RtcRenderMode::fit, false);
  // The last picture is still waiting for the main loop here. The test keeps its own reference to
  // the canvas view, so the late delivery has a live object to reach but no place in the view.
  presenter->detach(view_);
  EXPECT_EQ(view_->nativeVideoPreview(), nullptr);
  EXPECT_EQ(canvasView->superview(), nullptr);
  EXPECT_EQ(manager->calls().back(), "detachCameraPreview");
  EXPECT_EQ(render().pixel(12, 10), (Pixel{0, 0, 0, 255}));
}

TEST_F(KitRealtimeVideoViewTest, TheDecodedPresenterDrawsOnTheView) {
  Window window({40, 20}, 1.0);
  view_->kitView()->setFrame({{0, 0}, {40, 20}});
  window.contentView()->addSubview(view_->kitView());
  const auto presenter = std::make_shared<DecodedVideoPreviewPresenter>();
  // Set before there is a view, so the presenter has to remember it and pass it on when attaching.
  presenter->setMirrored(true);
  presenter->attach(view_, VideoContentMode::fill);
  ASSERT_NE(view_->decodedVideoLayer(), nullptr);
  EXPECT_TRUE(view_->decodedVideoLayer()->isMirrored);
  const auto dispatcher = std::make_shared<DecodedVideoPreviewDispatcher>(presenter, main_.get_executor());
  // All three frames are queued before the loop runs, so they collapse into a single display.
  for (int i = 0; i < 3; ++i) dispatcher->enqueue(nv12Frame(4, 2, 4));
  orvina::testing::runUntilIdle(main_);
  EXPECT_EQ(view_->displayedFrameCount(), 1u);
  const auto pixel = orvina::platform::renderView(*window.contentView(), clock_.now(), 1.0).pixel(20, 10);
  // Video-range luma runs from 16 to 235, which is 219 steps. In integer arithmetic this is 116 -
  // 18 = 98, against an exact (100 - 16) x 255 / 219 = 97.8.
  EXPECT_NEAR(pixel.green, 100 * 255 / 219 - 16 * 255 / 219, 3);  // video-range grey 100
  presenter->detach(view_);
  EXPECT_EQ(view_->decodedVideoLayer(), nullptr);
}

TEST_F(KitRealtimeVideoViewTest, AttachesThroughTheRegistryOnlyWhileInAWindow) {
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  std::vector<std::string> calls;
  // The callbacks write down their order and mode, which lets one list at the end check the whole
  // sequence.
  VideoRenderRegistry::shared().registerBinding(
      *track, std::make_shared<VideoRenderBinding>(
                  [&](const std::shared_ptr<RtcVideoView>& view, VideoContentMode mode) {
                    EXPECT_EQ(view.get(), view_.get());
                    calls.push_back(std::string("attach ") + std::string(rawValue(mode)));
                  },
                  [&](const std::shared_ptr<RtcVideoView>&) { calls.push_back("detach"); }));
  view_->setTrack(track);  // no window: nothing
  EXPECT_TRUE(calls.empty());

  Window window({10, 10});
  // Entering the window is what attaches the track set earlier, with the view's initial mode,
  // fill.
  window.contentView()->addSubview(view_->kitView());
  view_->setVideoContentMode(VideoContentMode::fit);  // re-applies the mode
  view_->setTrack(track);                             // the same track: nothing
  view_->kitView()->removeFromSuperview();
  window.contentView()->addSubview(view_->kitView());
  // The entries match the steps above: entering, changing the mode, leaving and entering again.
  // The last one says fit, so the mode is remembered while the view is outside a window. Setting
  // the same track again added nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"attach fill", "attach fit", "detach", "attach fit"}));
  EXPECT_EQ(view_->attachedTrack(), track);

  view_->setTrack(nullptr);
  EXPECT_EQ(calls.back(), "detach");
  // The view is still in the window here, so removing the track is enough to detach it.
  EXPECT_EQ(view_->attachedTrack(), nullptr);
  VideoRenderRegistry::shared().unregister(*track);
}

// Released while in its window, the view detaches through its track's binding, so the producer
// stops drawing into it: here the engine's camera preview, bound as the camera controller binds it.
// Dropped off the main thread, the view is released there.
TEST_F(KitRealtimeVideoViewTest, AReleasedViewDetachesFromItsTrackOnTheMainThread) {
  for (const bool onMain : {true, false}) {
    SCOPED_TRACE(onMain ? "released on the main thread" : "released elsewhere");
    const auto track = std::make_shared<RealtimeVideoTrack>("camera");
    const auto manager = std::make_shared<testing::FakeRtcManager>(main_.get_executor(), clock_, clock_);
    const auto presenter = std::make_shared<RtcCameraPreviewPresenter>(manager, false);
    std::vector<std::string> calls;
    const auto binding = std::make_shared<VideoRenderBinding>(
        [&](const std::shared_ptr<RtcVideoView>& view, VideoContentMode mode) {
          // The binding deals in the general view type, while the presenter needs the realtime
          // one, hence the cast.
          presenter->attach(std::dynamic_pointer_cast<QuvaRealtimeVideoView>(view), mode);
          calls.push_back("attach");
        },
        [&](const std::shared_ptr<RtcVideoView>& view) {
          presenter->detach(std::dynamic_pointer_cast<QuvaRealtimeVideoView>(view));
          calls.push_back("detach");
        });
    VideoRenderRegistry::shared().registerBinding(*track, binding);
    Window window({40, 20}, 1.0);
    // The track is given at construction, but the attach happens only when the view enters the
    // window.
    auto view = KitRealtimeVideoView::make(main_.get_executor(), clock_, clock_, track);
    window.contentView()->addSubview(view->kitView());
    // One attach is the starting point for the counts below; a second one would hide a missing
    // detach.
    ASSERT_EQ(calls, std::vector<std::string>{"attach"});
    ASSERT_NE(binding->attachedView(), nullptr);

    if (onMain) {
      // The posted handler runs inside the loop, and running there is what counts as being on the
      // main thread.
      boost::asio::post(main_, [&] { view.reset(); });
    } else {
      // This is the test's own thread, but it is not running the loop at this moment, so it counts
      // as off the main thread. The release has to wait until the loop runs.
      view.reset();
      EXPECT_EQ(calls, std::vector<std::string>{"attach"}) << "nothing runs off the main thread";
    }
    orvina::testing::runUntilIdle(main_);
    EXPECT_EQ(calls, (std::vector<std::string>{"attach", "detach"}));
    EXPECT_EQ(manager->calls().back(), "detachCameraPreview");
    EXPECT_EQ(binding->attachedView(), nullptr);
    // The window held only the kit view and did not keep the view itself alive. Releasing the view
    // also takes its kit view out of the window.
    EXPECT_TRUE(window.contentView()->subviews().empty());
    // The binding's callbacks refer to locals of this pass, so it must leave the shared registry
    // before they go.
    VideoRenderRegistry::shared().unregister(*track);
  }
}

TEST_F(KitRealtimeVideoViewTest, TheOverlayFollowsTheWindowAndTheViewsSettings) {
  const auto track = std::make_shared<RealtimeVideoTrack>("remote");
  VideoRenderRegistry::shared().registerBinding(
      *track, std::make_shared<VideoRenderBinding>([](const std::shared_ptr<RtcVideoView>&, VideoContentMode) {},
                                                   [](const std::shared_ptr<RtcVideoView>&) {}));
  // The send function finishes at once without sending; this test looks only at how the overlay is
  // wired up.
  const auto trajectories = std::make_shared<TrajectoryBinding>(
      main_.get_executor(), [](InteractionFrame) -> boost::asio::awaitable<void> { co_return; }, RealtimeSize{640, 360});
  // Video and trajectories have separate registries. The overlay needs an entry in this one for
  // the same track.
  TrajectoryRegistry::shared().registerBinding(*track, trajectories);
  // Turns the binding on before an overlay exists, so the overlay must pick this up when it
  // connects; isEnabled below checks it.
  trajectories->update(true);

  Window window({64, 36});
  view_->kitView()->setFrame({{0, 0}, {64, 36}});
  view_->setTrack(track);
  window.contentView()->addSubview(view_->kitView());
  // The test's own reference keeps this overlay alive after the view drops it, which makes its
  // released state checkable later.
  const auto first = view_->trajectoryOverlay();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(view_->kitView()->subviews().back(), first);  // topmost
  EXPECT_EQ(first->frame(), view_->kitView()->bounds());
  EXPECT_EQ(trajectories->overlay(), first);
  EXPECT_TRUE(first->isEnabled());
  EXPECT_NE(std::dynamic_pointer_cast<DefaultTrajectoryEffectRenderer>(first->renderer()), nullptr);

  // The view's settings reach the overlay; the mirroring of the source counts as well.
  view_->setInteractionEnabled(false);
  // setMirrored is never called here, so the overlay's mirrored flag can only come from this
  // source setting.
  view_->setDecodedVideoPreviewMirrored(true);
  view_->setVideoContentMode(VideoContentMode::fit);
  EXPECT_FALSE(first->isRequested());
  EXPECT_TRUE(first->isMirroredByHost());
  EXPECT_EQ(first->contentMode(), VideoContentMode::fit);

  // Leaving the window drops the overlay and releases it; coming back makes a new one.
  view_->kitView()->removeFromSuperview();
  EXPECT_EQ(view_->trajectoryOverlay(), nullptr);
  EXPECT_EQ(first->superview(), nullptr);
  // Both directions of the link must be cut: the overlay forgets its binding, and the binding
  // forgets its overlay.
  EXPECT_EQ(first->binding(), nullptr);
  EXPECT_EQ(trajectories->overlay(), nullptr);
  window.contentView()->addSubview(view_->kitView());
  const auto second = view_->trajectoryOverlay();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(trajectories->overlay(), second);
  // The interaction setting was changed while the first overlay existed. The view stores it and
  // hands it to the new one.
  EXPECT_FALSE(second->isRequested());

  // A renderer of the embedder replaces the default one; none installs a new default one.
  const auto custom = DefaultTrajectoryEffectRenderer::make(main_.get_executor(), clock_);
  view_->setTrajectoryRenderer(custom);
  EXPECT_EQ(second->renderer(), custom);
  EXPECT_EQ(custom->superview(), second.get());
  view_->setTrajectoryRenderer(nullptr);
  // Passing null does not leave the overlay without effects: it gets a default renderer again, and
  // the custom one is taken out of it.
  EXPECT_NE(second->renderer(), custom);
  EXPECT_EQ(custom->superview(), nullptr);

  // The view stays in its window, so this shows that losing the track alone also removes the
  // overlay.
  view_->setTrack(nullptr);
  EXPECT_EQ(view_->trajectoryOverlay(), nullptr);
  TrajectoryRegistry::shared().unregister(*track);
  VideoRenderRegistry::shared().unregister(*track);
}

}  // namespace
}  // namespace quva
