/*
 * Checks a view that lays a remote picture over a local one and keeps the remote part hidden until
 * its first frame arrives. FakeProducer registers a binding for a track in the shared registry and
 * sends frames to whichever view that binding currently holds, so attachment decides which view
 * gets a picture. The fixture supplies a manual clock and an 8x4 window. Tests cover the reveal
 * and its fade, track replacement, the settings passed to the two inner views, and the wrappers'
 * make, update and dismantle steps.
 */
#include "QuvaSDK/Render/QuvaRealtimeDualVideoView.h"
#include "QuvaSDK/Render/QuvaRealtimeVideoWrappers.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/View/Canvas.h"
#include "Platform/View/Window.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using orvina::platform::MutablePixelBuffer;
using orvina::platform::PixelFormat;
using orvina::platform::RgbaImage;
using orvina::platform::Window;
using Pixel = RgbaImage::Pixel;

// Makes a 4x2 picture of one opaque colour. The arguments follow the BGRA byte order in memory, so
// (0, 0, 255) is red and (255, 0, 0) is blue.
RealtimeVideoFrame solidFrame(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  MutablePixelBuffer buffer(PixelFormat::bgra, 4, 2);
  auto plane = buffer.plane(0);
  for (std::int32_t y = 0; y < 2; ++y) {
    for (std::int32_t x = 0; x < 4; ++x) {
      // Rows are stepped by bytesPerRow and not by 4 x 4 bytes, as a row may be padded.
      std::uint8_t* p = plane.data + y * plane.bytesPerRow + x * 4;
      p[0] = blue;
      p[1] = green;
      p[2] = red;
      p[3] = 255;
    }
  }
  return RealtimeVideoFrame(std::move(buffer).freeze(), MediaTime::zero(), MediaTime(1, 30));
}

// Stands in for a track's producer: sends frames to the view attached to the track, if any.
struct FakeProducer {
  explicit FakeProducer(std::string id) : track(std::make_shared<RealtimeVideoTrack>(std::move(id))) {
    // The callbacks do nothing; the binding is needed only for its record of the attached view.
    binding = std::make_shared<VideoRenderBinding>([](const std::shared_ptr<RtcVideoView>&, VideoContentMode) {},
                                                   [](const std::shared_ptr<RtcVideoView>&) {});
    VideoRenderRegistry::shared().registerBinding(*track, binding);
  }
  // The registry is shared by the whole process, so an entry left behind would outlast the test.
  ~FakeProducer() { VideoRenderRegistry::shared().unregister(*track); }
  void sendFrame(const RealtimeVideoFrame& frame) const {
    // With no view attached the cast gives null and the frame is dropped, as for a track that
    // nobody shows.
    if (const auto view = std::dynamic_pointer_cast<QuvaRealtimeVideoView>(binding->attachedView())) {
      view->displayRemoteVideoFrame(frame, VideoContentMode::fill);
    }
  }
  std::shared_ptr<RealtimeVideoTrack> track;
  std::shared_ptr<VideoRenderBinding> binding;
};

class DualVideoViewTest : public ::testing::Test {
 protected:
  std::shared_ptr<QuvaRealtimeDualVideoView> makeView(double fadeIn) {
    auto view = QuvaRealtimeDualVideoView::make(main_.get_executor(), clock_, clock_, local_.track, remote_.track,
                                                VideoContentMode::fill, fadeIn);
    view->kitView()->setFrame({{0, 0}, {8, 4}});
    // Being in a window is what lets the inner views attach to their tracks; before this, frames
    // sent by the producers reach nobody.
    window_.contentView()->addSubview(view->kitView());
    return view;
  }
  const orvina::platform::View& remoteKitView(const QuvaRealtimeDualVideoView& view) const {
    return *view.remoteVideoView()->kitView();
  }

  boost::asio::io_context main_;
  ManualClock clock_;
  Window window_{{8, 4}, 1.0};
  FakeProducer local_{"local"};
  FakeProducer remote_{"remote"};
};

TEST_F(DualVideoViewTest, TheRemoteViewIsHiddenUntilItsFirstFrameThenFadesIn) {
  struct Case {
    double fadeIn;
    bool animated;
  };
  // A duration of zero or less means no fade: the remote view appears at once, without an
  // animation object.
  for (const Case c : {Case{0.3, true}, Case{0, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.fadeIn);
    const auto view = makeView(c.fadeIn);
    const auto& remote = remoteKitView(*view);
    // A local frame must not reveal the remote view.
    local_.sendFrame(solidFrame(0, 0, 255));
    EXPECT_TRUE(remote.isHidden);
    EXPECT_EQ(remote.alpha, 0);

    remote_.sendFrame(solidFrame(255, 0, 0));
    EXPECT_FALSE(remote.isHidden);
    // The view's own alpha jumps to 1 at once. The gradual change exists only in the animation,
    // which lies over that value while it runs.
    EXPECT_EQ(remote.alpha, 1);
    const auto* fade = remote.animation(QuvaRealtimeDualVideoView::kFadeInKey);
    ASSERT_EQ(fade != nullptr, c.animated);
    if (fade) {
      EXPECT_EQ(fade->keyPath, "opacity");
      EXPECT_EQ(fade->duration, 300ms);
      EXPECT_EQ(fade->beginTime, clock_.now());
    }
    // Re-setting the same track keeps the picture; the local view is never hidden.
    view->setRemoteTrack(remote_.track);
    EXPECT_FALSE(remote.isHidden);
    EXPECT_FALSE(view->localVideoView()->kitView()->isHidden);
    // Takes this pass's view off the tracks before the next pass makes another one for the same
    // two producers.
    view->kitView()->removeFromSuperview();
  }
}

TEST_F(DualVideoViewTest, AReplacedTracksFramesRevealNothing) {
  const auto view = makeView(0.3);
  FakeProducer next("next");
  view->setRemoteTrack(next.track);
  // The old producer still sends, but its binding has lost the view, so the frame can neither show
  // nor start the fade.
  remote_.sendFrame(solidFrame(255, 0, 0));
  EXPECT_TRUE(remoteKitView(*view).isHidden);
  EXPECT_EQ(remote_.binding->attachedView(), nullptr);
  next.sendFrame(solidFrame(255, 0, 0));
  EXPECT_FALSE(remoteKitView(*view).isHidden);

  // Back to a shown track and away again: hidden until that track's first frame.
  view->setRemoteTrack(remote_.track);
  EXPECT_TRUE(remoteKitView(*view).isHidden);
  // The fade that belonged to the earlier reveal must go as well, or it would still act on the
  // view that is now hidden.
  EXPECT_EQ(remoteKitView(*view).animation(QuvaRealtimeDualVideoView::kFadeInKey), nullptr);
}

TEST_F(DualVideoViewTest, MirroringAndInteractionAreTheRemoteViews) {
  const auto view = makeView(0.3);
  view->setMirrored(true);
  view->setInteractionEnabled(false);
  EXPECT_TRUE(view->remoteVideoView()->isMirrored());
  EXPECT_FALSE(view->localVideoView()->isMirrored());
  EXPECT_FALSE(view->remoteVideoView()->isInteractionEnabled());
  EXPECT_TRUE(view->localVideoView()->isInteractionEnabled());
  // Unlike mirroring and interaction, which go to the remote view alone, the content mode is given
  // to both.
  view->setVideoContentMode(VideoContentMode::fit);
  EXPECT_EQ(view->localVideoView()->videoContentMode(), VideoContentMode::fit);
  EXPECT_EQ(view->remoteVideoView()->videoContentMode(), VideoContentMode::fit);
}

TEST_F(DualVideoViewTest, WrappersMakeUpdateAndDismantleInOrder) {
  const VideoViewRuntime runtime{main_.get_executor(), &clock_, &clock_};
  // The fade is 0, so the frame sent later reveals the remote view at once. The two flags are
  // interaction off and mirroring on, as the checks below confirm.
  QuvaRealtimeDualVideo dual{local_.track, remote_.track, VideoContentMode::fit, 0, false, true, nullptr};
  const auto view = dual.make(runtime);
  window_.contentView()->addSubview(view->kitView());
  EXPECT_EQ(local_.binding->attachedView(), view->localVideoView());
  EXPECT_EQ(remote_.binding->attachedView(), view->remoteVideoView());
  EXPECT_TRUE(view->isMirrored());
  EXPECT_FALSE(view->isInteractionEnabled());
  EXPECT_EQ(view->videoContentMode(), VideoContentMode::fit);

  dual.isMirrored = false;
  dual.videoContentMode = VideoContentMode::fill;
  // Applies the changed fields to the existing view; nothing is made again and the tracks stay
  // attached.
  dual.update(*view);
  EXPECT_FALSE(view->isMirrored());
  EXPECT_EQ(view->remoteVideoView()->videoContentMode(), VideoContentMode::fill);

  // Shows the remote view first, so that finding it hidden after dismantle proves something.
  remote_.sendFrame(solidFrame(255, 0, 0));
  dual.dismantle(*view);
  EXPECT_EQ(view->localVideoView()->track(), nullptr);
  EXPECT_EQ(view->remoteVideoView()->track(), nullptr);
  EXPECT_EQ(local_.binding->attachedView(), nullptr);
  EXPECT_EQ(remote_.binding->attachedView(), nullptr);
  EXPECT_TRUE(remoteKitView(*view).isHidden);

  // Reuses the remote track, which dismantling the dual view has just set free.
  QuvaRealtimeVideo single{remote_.track, VideoContentMode::fit, false, true, nullptr};
  const auto one = single.make(runtime);
  window_.contentView()->addSubview(one->kitView());
  EXPECT_EQ(remote_.binding->attachedView(), one);
  EXPECT_TRUE(one->isMirrored());
  EXPECT_FALSE(one->isInteractionEnabled());
  single.track = nullptr;
  // Updating with a null track detaches the view while it is still in the window.
  single.update(*one);
  EXPECT_EQ(remote_.binding->attachedView(), nullptr);
  // The track is already gone at this point, so dismantling has to cope with a view that shows
  // nothing.
  single.dismantle(*one);
  EXPECT_EQ(one->track(), nullptr);
}

TEST_F(DualVideoViewTest, GalleryBeforeDuringAndAfterTheFade) {
  const auto view = makeView(0.3);
  local_.sendFrame(solidFrame(0, 0, 255));  // red
  const auto render = [&](const std::string& name, std::chrono::milliseconds after) {
    // Renders at a given time after now without moving the clock, so the moments can be drawn in
    // any order. At scale 4 the 8x4 window is 32x16 pixels and (16, 8) is its middle.
    auto image = orvina::platform::renderView(*window_.contentView(), clock_.now() + after, 4.0);
    const std::filesystem::path directory = QUVA_VIEW_GALLERY_DIR;
    std::filesystem::create_directories(directory);
    EXPECT_TRUE(image.writePng(directory / name));
    return image.pixel(16, 8);
  };
  EXPECT_EQ(render("dual-view-before.png", 0ms), (Pixel{255, 0, 0, 255}));
  remote_.sendFrame(solidFrame(255, 0, 0));  // blue
  // Half way through an ease-in-ease-out fade the two pictures are blended half and half.
  const auto during = render("dual-view-during.png", 150ms);
  // Half of 255 is 127.5 for each colour; the tolerance covers the rounding of the blend.
  EXPECT_NEAR(during.red, 128, 3);
  EXPECT_NEAR(during.blue, 128, 3);
  // A linear fade would have reached 255 x 50 / 300 = 42.5 by now, so a value under 40 tells the
  // eased curve from a straight one.
  EXPECT_LT(render("dual-view-early.png", 50ms).blue, 40);  // slow at the start
  EXPECT_EQ(render("dual-view-after.png", 300ms), (Pixel{0, 0, 255, 255}));
}

}  // namespace
}  // namespace quva
