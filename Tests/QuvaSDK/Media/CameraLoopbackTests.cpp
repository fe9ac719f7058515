// The camera road through real components: RTC managers over loopback engines in a room hub of this
// process, the engine's own (synthetic) camera, and the SDK's capture over a V4L2 node of the fake
// device. The SDK side runs on io_contexts polled by the test; engines and hub on their own threads,
// so waits on them poll with a bound.

#include "OrvinaQuvaVideo/Support/NumberStrip.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Media/V4l2CameraBackend.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "Platform/View/Canvas.h"
#include "Platform/View/Window.h"
#include "QuvaSDK/Foundation/Media/AgoraCameraCaptureManager.h"
#include "QuvaSDK/Foundation/Media/CameraCaptureManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Media/Camera/CameraController.h"
#include "QuvaSDK/Render/KitRealtimeVideoView.h"
#include "QuvaSDK/Render/NativePreviewCanvasView.h"
#include "QuvaSDK/Render/VideoRenderRegistry.h"
#include "Support/RecordingRealtimeVideoView.h"
#include "Support/AsyncTestSupport.h"
#include "Support/CameraPictures.h"
#include "Support/FakePermissionAuthorizationClient.h"
#include "Support/FakeV4l2Device.h"
#include "Support/LoopbackRtcNetwork.h"
#include "Support/LoopbackRtcRecorders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using namespace orvina::platform::rtc_loopback;

constexpr const char* kAppId = "camera-loopback-test";
constexpr const char* kSecret = "hub-only-secret";
constexpr const char* kRoom = "room-1";

// 24 fps matches the only frame interval the fake device offers in the last test, while 1920x1080
// is larger than its only size, 1280x720.
RealtimeVideoFormat cameraFormat() {
  RealtimeVideoFormat format;
  format.width = 1920;
  format.height = 1080;
  format.fps = 24;
  return format;
}

// Members are destroyed in reverse order of declaration, and the fixture relies on that:
// controller_ goes before the participants, they go before the two contexts, and hub_ and clock_
// go last because the engines are built on them.
class CameraLoopbackTest : public ::testing::Test {
 protected:
  struct Participant {
    std::shared_ptr<LoopbackRtcEngineProvider> provider;
    std::shared_ptr<RtcEngineManager> engines;
    std::shared_ptr<RtcManager> manager;
  };

  void SetUp() override { permissions_.setStatus(MediaPermission::camera, MediaAuthorizationStatus::authorized); }

  // Shuts down through run(), so the contexts and the hub must still be alive here. The controller
  // stops first because its frame callback pushes into alice_.manager. A participant that was
  // never set up has a null manager and is skipped, as is a controller that a test has already
  // reset.
  ~CameraLoopbackTest() override {
    if (controller_) run(controller_->stopLocalCameraStream());
    for (auto* participant : {&alice_, &bob_}) {
      if (participant->manager) run(participant->manager->destroy());
    }
    std::filesystem::remove_all(directory_);
  }

  // Each step runs the optional nudge, then drains both contexts until a whole pass runs no
  // handler, because work on one context can post to the other. The sum evaluates both calls in
  // each pass; a short-circuiting || would leave main_ unpolled whenever io_ had work.
  bool eventually(const std::function<bool()>& condition, const std::function<void()>& nudge = {}) {
    return orvina::testing::eventually(condition, [&] {
      if (nudge) nudge();
      while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
      }
    });
  }

  // Starts the coroutine on main_ and polls until it finishes. An operation that throws still
  // counts as done, so a caller that needs success must also call rethrow() on the outcome; the
  // stop calls in the tests mostly leave that out.
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    EXPECT_TRUE(eventually([&] { return outcome->done; }));
    return outcome;
  }

  // Gives the participant its own provider, engines and manager on the shared hub. With join false
  // the manager is initialized but enters no room, which is enough for the local preview tests.
  // Failures are rethrown here, so a test never goes on with a half-built participant.
  void setUp(Participant& participant, const std::string& account, bool join) {
    participant.provider =
        std::make_shared<LoopbackRtcEngineProvider>(orvina::testing::loopbackEngineOptions(hub_, clock_));
    participant.engines =
        RtcEngineManager::make(kAppId, participant.provider, RtcRuntime{io_.get_executor(), &clock_, &clock_});
    participant.manager =
        RtcManager::make(participant.engines, 15s, {main_.get_executor(), io_.get_executor(), &clock_});
    run(participant.manager->initialize())->rethrow();
    if (!join) return;
    // The token is made with the same app id and secret that hub_ was built with, and its time
    // lies one hour ahead on clock_, the clock the hub also uses, not on the system's.
    const auto token = orvina::platform::rtc_loopback::mintRoomToken(
        kSecret, {kAppId, kRoom, account, clock_.wallNow() + 3600s});
    run(participant.manager->joinRoom({kRoom, account, token}))->rethrow();
  }

  // Call setUp(alice_, ...) first, since the manager is passed in here and read again for each
  // pushed frame. The controller is kept in controller_ so that the destructor can stop it when a
  // test ends early. The error handler drops what it gets, so tests see failures through the
  // outcomes only.
  std::shared_ptr<CameraController> makeController(std::shared_ptr<CameraCaptureManaging> capture) {
    controller_ = CameraController::create(
        alice_.manager, std::make_shared<PermissionManager>(permissions_.client()),
        std::make_shared<MediaService>(RealtimeModel::q2_1), std::move(capture),
        [this](const VideoFrame& frame) { alice_.manager->pushExternalVideoFrame(frame); }, [](const QuvaError&) {},
        main_.get_executor());
    return controller_;
  }

  // Also needs alice_ to be set up, because it captures with her engine rather than with a device
  // of its own.
  std::shared_ptr<AgoraCameraCaptureManager> engineCamera() {
    return std::make_shared<AgoraCameraCaptureManager>(
        alice_.manager, [] { return availableCameraDevicesForTest(); }, 10s, io_.get_executor(), clock_);
  }

  // The synthetic camera has to be switched on in the settings, as the first test starts a camera
  // by kSyntheticCameraId.
  static std::vector<CameraDevice> availableCameraDevicesForTest() {
    orvina::platform::Settings settings;
    settings.syntheticCamera = true;
    return cameraDevices(orvina::platform::listPlatformCameras(settings));
  }

  // Declared first and so destroyed last: the hub and each participant's runtime keep its address.
  ManualClock clock_;
  LoopbackRoomHub hub_{{kAppId, kSecret, 0, &clock_, &clock_}};
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  quva::testing::FakePermissionAuthorizationClient permissions_;
  Participant alice_;
  Participant bob_;
  std::shared_ptr<CameraController> controller_;
  // The process id keeps test processes that run at the same time from sharing, or deleting, each
  // other's directory.
  const std::filesystem::path directory_ =
      std::filesystem::temp_directory_path() / ("camera-loopback-" + std::to_string(::getpid()));
};

TEST_F(CameraLoopbackTest, EngineCameraStartReturnsAfterTheFirstLocalFrame) {
  setUp(alice_, "alice", false);
  const auto camera = engineCamera();
  // Atomic because the listener may be called from an engine thread while the test thread reads
  // the count.
  std::atomic<int> ready = 0;
  camera->setNativePreviewReadyListener([&] { ++ready; });
  const auto started = run(camera->start({1280, 720, VideoPixelFormat::nv12}, 24,
                                         std::string(orvina::platform::kSyntheticCameraId), {}, {}));
  started->rethrow();
  // Nothing polls between the end of start() and this check, so a start that returned before the
  // preview was ready would fail here.
  EXPECT_EQ(ready, 1);
  run(camera->stop())->rethrow();
}

TEST_F(CameraLoopbackTest, NativePreviewShowsOnTheViewsCanvas) {
  setUp(alice_, "alice", false);
  const auto controller = makeController(engineCamera());
  const auto created = run(controller->createLocalCameraStream(cameraFormat(), std::nullopt, true, false));
  created->rethrow();
  int fired = 0;
  // Set before the view is attached, so that a ready signal caused by attaching can't be missed.
  controller->setPreviewReadyHandler([&](std::function<bool()>) { ++fired; });
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  VideoRenderRegistry::shared().binding(*created->value->videoTrack)->attach(view, VideoContentMode::fill);
  EXPECT_TRUE(view->nativeVideoPreview());
  EXPECT_TRUE(eventually([&] { return fired == 1; }));
  // The test doesn't detach the view itself; stopping the stream has to take the native preview
  // off it.
  run(controller->stopLocalCameraStream());
  EXPECT_FALSE(view->nativeVideoPreview());
}

TEST_F(CameraLoopbackTest, TheViewsNativeCanvasShowsTheEngineCamerasPicture) {
  setUp(alice_, "alice", false);
  const auto controller = makeController(engineCamera());
  const auto created = run(controller->createLocalCameraStream(cameraFormat(), std::nullopt, true, false));
  created->rethrow();
  // 192x108 is 1920x1080 divided by 10, so a picture of the requested shape fills the window in
  // fit mode without bars.
  orvina::platform::Window window({192, 108}, 1.0);
  const auto view = KitRealtimeVideoView::make(main_.get_executor(), clock_, clock_, created->value->videoTrack,
                                               VideoContentMode::fit);
  view->kitView()->setFrame({{0, 0}, {192, 108}});
  window.contentView()->addSubview(view->kitView());
  // Must be fatal: the polling below dereferences this canvas.
  ASSERT_NE(view->nativePreviewCanvasView(), nullptr);

  // The synthetic camera's number strip, read back from the composed view, names a camera frame.
  std::optional<std::uint32_t> number;
  // Each poll moves the manual clock by 42 ms, just over one frame at 24 fps (41.67 ms), so that
  // the time-driven camera and view can make progress.
  EXPECT_TRUE(eventually(
      [&] {
        if (view->nativePreviewCanvasView()->shownFrameCount() == 0) return false;
        const auto image = orvina::platform::renderView(*window.contentView(), clock_.now(), 1.0);
        // The last argument is the row stride: four bytes per pixel with no padding between rows.
        number = orvina::testing::readNumberStrip(image.pixels.data(), image.width, image.height, image.width * 4);
        // The picture is saved only once its number can be read, and that also ends the wait, so a
        // blank or half-drawn view never lands in the gallery.
        if (number) {
          std::filesystem::create_directories(QUVA_VIEW_GALLERY_DIR);
          EXPECT_TRUE(image.writePng(std::filesystem::path(QUVA_VIEW_GALLERY_DIR) / "video-view-native-camera.png"));
        }
        return number.has_value();
      },
      [&] { clock_.advance(42ms); }));

  run(controller->stopLocalCameraStream());
  EXPECT_EQ(view->nativePreviewCanvasView(), nullptr);
}

TEST_F(CameraLoopbackTest, CapturedFramesShowOnTheViewAndReachASubscriber) {
  setUp(alice_, "alice", true);
  setUp(bob_, "bob", true);
  // 64x36 is the captured 1280x720 divided by 20, so the encoded picture keeps its shape.
  alice_.manager->configureVideoEncoding({64, 36, 30, 100, 400});
  alice_.manager->publishLocalVideo();
  std::atomic<int> received = 0;
  bob_.manager->subscribeRemoteVideo("alice", true);
  bob_.manager->setRemoteVideoFrameListener([&](const RealtimeVideoFrame&) { ++received; }, {kRoom, "alice"});

  std::filesystem::create_directories(directory_);
  // An empty plain file is enough as the node: the directory has an entry to find, and the opener
  // maps that path to the fake device.
  std::ofstream(directory_ / "video0");
  orvina::testing::FakeV4l2Camera::Options options;
  options.formats = {{V4L2_PIX_FMT_MJPEG, {{1280, 720, {{1, 24}}}}}};
  orvina::testing::FakeV4l2Camera device(options);
  const auto backend = std::make_shared<orvina::platform::V4l2CameraBackend>(
      orvina::platform::V4l2Directories{directory_, directory_ / "sys",
                                        orvina::testing::fakeV4l2Opener({{directory_ / "video0", &device}})},
      clock_);
  const auto controller = makeController(std::make_shared<CameraCaptureManager>(backend, io_.get_executor()));
  const auto created = run(controller->createLocalCameraStream(cameraFormat(), std::nullopt, false, false));
  created->rethrow();
  const auto view = std::make_shared<quva::testing::RecordingRealtimeVideoView>();
  VideoRenderRegistry::shared().binding(*created->value->videoTrack)->attach(view, VideoContentMode::fit);

  const auto picture = orvina::testing::mjpegPicture(1280, 720, {600, 320, 64});
  std::int64_t time = 1'000'000;
  // Captures one frame per poll, each stamped 41,667 µs (1/24 s) after the last, the first at
  // 1,041,667. It goes on until both the view and the subscriber have three, since either may get
  // fewer than were captured.
  EXPECT_TRUE(eventually([&] { return received >= 3 && view->displayedFrameCount() >= 3; },
                         [&] { device.capture({picture, std::nullopt, std::nullopt, 0, time += 41'667}); }));
  const auto& shown = *view->lastDisplayedFrame();
  // Compared with the track's own format, not with cameraFormat(), because the device can't
  // deliver the requested 1920x1080.
  EXPECT_EQ(shown.format().width, created->value->videoTrack->videoFormat()->width);
  run(controller->stopLocalCameraStream());
  // Drops the fixture's reference so that its destructor won't stop the controller after the local
  // device is gone. The local variable still holds the controller, so the device count below shows
  // that stopping, not destruction, closed the node.
  controller_.reset();
  EXPECT_EQ(device.openDevices(), 0u);
}

}  // namespace
}  // namespace quva
