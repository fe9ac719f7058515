/*
 * Tests the camera source from choosing a device to handing frames to a sink. Frames enter through
 * FakeInput, or through the synthetic backend in the last test, pass through the source on its
 * input queue, and end up in RecordingSink, the preview and the analysis callback. The io_context
 * runs only while the test drains it and the clock moves only when told to, so the order of events
 * is fixed. Members that wait for the input queue have to be called through blocking(), since the
 * test thread is the one that runs that queue.
 */
#include "OrvinaQuvaVideo/Camera/NativeCameraSource.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Render/NativePixelRenderer.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Media/SyntheticCameraBackend.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeH264Codec.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvina::video {
namespace {

using namespace std::chrono_literals;
using platform::CameraFormat;
using platform::MediaTime;
using platform::PixelBuffer;
using platform::PixelFormat;
using platform::PlatformCamera;

// A uniform grey picture: 128 is mid-grey in the luma plane and neutral in the chroma plane. Rows
// are filled one at a time because bytesPerRow may include padding.
PixelBuffer nv12(std::int32_t width, std::int32_t height) {
  platform::MutablePixelBuffer buffer(PixelFormat::nv12VideoRange, width, height);
  for (int p = 0; p < buffer.planeCount(); ++p) {
    auto plane = buffer.plane(p);
    for (std::int32_t row = 0; row < plane.height; ++row)
      std::memset(plane.data + row * plane.bytesPerRow, 128, std::size_t(plane.width * plane.bytesPerSample));
  }
  return std::move(buffer).freeze();
}

// A camera input whose frames the test delivers by hand; records how it was configured.
struct FakeInput final : platform::CameraInput {
  std::vector<CameraFormat> offered;
  // Points into the FakeBackend that made this input, as `streaming` does, so the test can still
  // read both after the source has dropped the input. The backend must therefore outlive the
  // input.
  std::vector<std::pair<CameraFormat, MediaTime>>* configured = nullptr;
  // Set only between startStreaming() and stopStreaming(); deliver() calls it directly, so the
  // source must be capturing at that point.
  FrameHandler onFrame;
  bool* streaming = nullptr;

  const std::vector<CameraFormat>& formats() const override { return offered; }
  void configure(const CameraFormat& format, MediaTime duration) override { configured->push_back({format, duration}); }
  void startStreaming(FrameHandler frames, FailureHandler) override {
    onFrame = std::move(frames);
    *streaming = true;
  }
  void stopStreaming() override {
    onFrame = nullptr;
    *streaming = false;
  }
  std::uint64_t droppedFrames() const override { return 0; }
};

struct FakeBackend final : platform::CameraBackend {
  std::vector<PlatformCamera> cameras = {{"v4l2:usb-1", "Desk Camera", true, platform::CameraKind::external},
                                         {"v4l2:usb-2", "Document Camera", false, platform::CameraKind::external}};
  // Each pair is a range of frame durations, shortest first: 1/60 s to 1/15 s means 15 to 60
  // frames per second.
  std::vector<CameraFormat> formats = {
      {640, 480, {{MediaTime(1, 30), MediaTime(1, 5)}}, 1},
      {1920, 1080, {{MediaTime(1, 60), MediaTime(1, 15)}}, 2},
  };
  std::vector<std::string> opened;
  std::vector<std::pair<CameraFormat, MediaTime>> configured;
  bool streaming = false;
  FakeInput* input = nullptr;

  std::vector<PlatformCamera> listCameras() const override { return cameras; }
  // Opens whatever id it is given, so refusing an unknown camera is left entirely to the source
  // under test.
  std::unique_ptr<platform::CameraInput> open(std::string_view id, platform::Executor) override {
    opened.emplace_back(id);
    auto made = std::make_unique<FakeInput>();
    made->offered = formats;
    made->configured = &configured;
    made->streaming = &streaming;
    // The source owns the input; this pointer is only for delivering frames and is valid as long
    // as the source keeps that input.
    input = made.get();
    return made;
  }
};

// Keeps every pushed frame, as an encoder holding its input would.
struct RecordingSink final : quva::RealtimeExternalFrameSink {
  std::vector<PixelBuffer> frames;
  std::vector<MediaTime> times;
  quva::RealtimeVideoFormat videoFormat() const override { return {}; }
  bool isRequestingFrames() const override { return true; }
  void pushVideo(const PixelBuffer& buffer, MediaTime timestamp) override {
    // Holding on to the buffers matters: rendered ones cannot return to the renderer's pool while
    // they are stored here, which is what AFailedRenderDropsThatFrameOnly relies on.
    frames.push_back(buffer);
    times.push_back(timestamp);
  }
  void pushAudio(const platform::AudioSampleBuffer&) override {}
  void reportError(const std::exception&) override {}
};

class CameraSourceTest : public ::testing::Test {
 protected:
  // Runs a member that waits for the input queue on another thread while this one runs the queue.
  template <class Body>
  auto blocking(Body body) {
    // Calling the member directly would deadlock, because it would wait for a queue that only this
    // thread runs. The loop keeps draining the queue until the other thread has its answer; get()
    // then returns the result or rethrows its exception.
    auto result = std::async(std::launch::async, body);
    while (result.wait_for(0s) != std::future_status::ready) {
      testing::runUntilIdle(io);
      std::this_thread::yield();
    }
    return result.get();
  }

  std::shared_ptr<NativeCameraSource> make(platform::CameraBackend& cameras, std::string id, std::int32_t width = 64,
                                           std::int32_t height = 36) {
    auto source = NativeCameraSource::make(
        {cameras, queue, codec, clock, clock}, std::move(id), width, height,
        quva::RealtimeVideoEncoderPreference::automatic,
        [this](const PixelBuffer&, double wallMs) { analysed.push_back(wallMs); }, [this] { ++failures; });
    // The input delay is set to 0 so that a delivered frame comes out in the same drain of the
    // queue.
    blocking([&] { source->state().delay().configure(0, false); });
    return source;
  }

  // Only for operations that finish without the clock moving; one that still waits for time fails
  // the assertion. A failure of the operation is rethrown here, which is how expectCaptureFailed
  // gets to see it.
  void run(boost::asio::awaitable<void> operation) {
    auto outcome = testing::start(io, std::move(operation));
    testing::runUntilIdle(io);
    ASSERT_TRUE(outcome->done);
    outcome->rethrow();
  }

  // Passes only for a NativeVideoFailure of the kind captureFailed. Returning normally is a
  // failure, and other exception types pass through to the test.
  static void expectCaptureFailed(const std::function<void()>& body) {
    try {
      body();
      ADD_FAILURE() << "no failure";
    } catch (const NativeVideoFailure& failure) {
      EXPECT_EQ(failure.kind(), NativeVideoError::captureFailed);
    }
  }

  // One camera frame, 40 ms after the previous one (the line publishes one frame per instant).
  void deliver(FakeBackend& cameras, const PixelBuffer& frame) {
    clock.advance(40ms);
    // The handler is posted so that it runs on the input queue. Capturing by reference works
    // because the drain below runs it before this function returns.
    boost::asio::post(queue, [&] { cameras.input->onFrame({frame, 0}); });
    testing::runUntilIdle(io);
  }

  boost::asio::io_context io;
  platform::IoContextStrand queue{boost::asio::make_strand(io.get_executor())};
  platform::ManualClock clock;
  testing::FakeH264Codec codec;
  std::vector<double> analysed;
  int failures = 0;
};

TEST_F(CameraSourceTest, ListLeavesOutOwnVirtualCamera) {
  struct Case {
    const char* name;
    std::vector<PlatformCamera> cameras;
    std::vector<std::string> ids;
  };
  // A usable default camera appears twice, first under the id "default" and then under its own.
  // When the program's own virtual camera is the system default, no "default" row is given, so the
  // program is not offered its own output as input.
  const Case cases[] = {
      {"default listed twice",
       {{"a", "Desk", false, platform::CameraKind::external}, {"b", "Built-in", true, platform::CameraKind::builtIn}},
       {"default", "a", "b"}},
      {"only own camera", {{"v", "Orvina Camera", true, platform::CameraKind::external}}, {}},
      {"own camera is default",
       {{"v", "Orvina Camera", true, platform::CameraKind::external}, {"a", "Desk", false, platform::CameraKind::external}},
       {"a"}},
  };
  for (const auto& c : cases) {
    FakeBackend cameras;
    cameras.cameras = c.cameras;
    auto rows = NativeCameraSource::list(cameras);
    std::vector<std::string> ids;
    for (const auto& row : rows) {
      ids.push_back(row["deviceId"]);
      EXPECT_EQ(row["id"], row["deviceId"]) << c.name;
      EXPECT_EQ(row["kind"], "videoinput") << c.name;
      EXPECT_EQ(row["label"], row["name"]) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  FakeBackend cameras;
  // The "default" row carries the real camera's name, not a generic label.
  EXPECT_EQ(NativeCameraSource::list(cameras)[0]["name"], "Desk Camera");
}

TEST_F(CameraSourceTest, ChoosesTheCameraOrFails) {
  struct Case {
    const char* name;
    std::string id;
    bool ownDefault;
    bool noDefault;
    std::string opened;  // empty: captureFailed
  };
  const Case cases[] = {
      {"default", "default", false, false, "v4l2:usb-1"},
      {"by id", "v4l2:usb-2", false, false, "v4l2:usb-2"},
      {"unknown id", "v4l2:usb-9", false, false, ""},
      {"no default camera", "default", false, true, ""},
      {"own camera as default", "default", true, false, ""},
  };
  for (const auto& c : cases) {
    FakeBackend cameras;
    // With its own camera as the default, the source must fail; it must not fall back to the other
    // camera.
    if (c.ownDefault) cameras.cameras[0].name = "Orvina Camera";
    if (c.noDefault) cameras.cameras[0].isDefault = false;
    auto source = make(cameras, c.id);
    if (c.opened.empty()) {
      expectCaptureFailed([&] { run(source->beginCapture()); });
      // The choice is made before anything is opened, so a refused id leaves no device behind.
      EXPECT_TRUE(cameras.opened.empty()) << c.name;
      EXPECT_FALSE(source->running()) << c.name;
    } else {
      run(source->beginCapture());
      EXPECT_EQ(cameras.opened, std::vector<std::string>{c.opened}) << c.name;
      EXPECT_TRUE(source->running()) << c.name;
    }
    // Also run after a failed start, where stop() has to finish without an error.
    run(source->stop());
  }
}

TEST_F(CameraSourceTest, AsksForFullHdAtThirtyFramesAndReportsTheGeometry) {
  struct Case {
    const char* name;
    std::vector<CameraFormat> formats;
    std::int32_t width, height;
    MediaTime duration;
  };
  // In the first case 1/30 s lies between 1/60 s and 1/15 s, so full HD runs at 30 even though it
  // is listed second. The second camera has no full HD and offers only 1/60 s, so its single
  // format and rate are used.
  const Case cases[] = {
      {"full hd offered",
       {{640, 480, {{MediaTime(1, 30), MediaTime(1, 5)}}, 1}, {1920, 1080, {{MediaTime(1, 60), MediaTime(1, 15)}}, 2}},
       1920, 1080, MediaTime(1, 30)},
      {"first format kept, its rate when 30 is not offered",
       {{1280, 720, {{MediaTime(1, 60), MediaTime(1, 60)}}, 1}},
       1280, 720, MediaTime(1, 60)},
  };
  for (const auto& c : cases) {
    FakeBackend cameras;
    cameras.formats = c.formats;
    auto source = make(cameras, "default");
    // The geometry is an empty object until capture has started and a format is known.
    EXPECT_EQ(source->sourceGeometry(), json::Json::object()) << c.name;
    run(source->beginCapture());
    ASSERT_EQ(cameras.configured.size(), 1u) << c.name;
    EXPECT_EQ(cameras.configured[0].first.width, c.width) << c.name;
    EXPECT_EQ(cameras.configured[0].second.seconds(), c.duration.seconds()) << c.name;
    EXPECT_EQ(source->sourceGeometry(), (json::Json{{"width", c.width}, {"height", c.height}})) << c.name;
    // The output format comes from the size passed to make(), not from the camera's format.
    EXPECT_EQ(source->videoFormat().width, 64);
    EXPECT_EQ(source->videoFormat().fps, 30);
    run(source->stop());
  }
}

TEST_F(CameraSourceTest, PublishesToTheSinkAndAnalysisAtMostEvery75Ms) {
  FakeBackend cameras;
  auto source = make(cameras, "default");
  auto sink = std::make_shared<RecordingSink>();
  run(source->start(sink));
  // Frames are 40 ms apart, so after an analysed frame the next one comes too early at 40 ms and
  // the one after it is due at 80 ms. Six frames therefore give three analyses.
  for (int i = 0; i < 6; ++i) {
    deliver(cameras, nv12(64, 36));
  }
  ASSERT_EQ(sink->frames.size(), 6u);
  EXPECT_EQ(sink->frames[0].format(), PixelFormat::nv12VideoRange);  // already the output size: unchanged
  // Timestamps count microseconds, so the 40 ms between two frames show up as 40,000.
  EXPECT_EQ(sink->times[0].timescale(), 1'000'000);
  EXPECT_EQ(sink->times[1].value() - sink->times[0].value(), 40'000);
  EXPECT_EQ(analysed.size(), 3u);  // frames 0, 2 and 4

  // A second start only replaces the sink.
  auto second = std::make_shared<RecordingSink>();
  run(source->start(second));
  // The camera is not opened again: later frames go to the new sink and the old one gets no more.
  EXPECT_EQ(cameras.opened.size(), 1u);
  deliver(cameras, nv12(64, 36));
  EXPECT_EQ(sink->frames.size(), 6u);
  EXPECT_EQ(second->frames.size(), 1u);

  run(source->stop());
  EXPECT_FALSE(cameras.streaming);
  EXPECT_FALSE(source->running());
  EXPECT_EQ(second->frames.size(), 1u);
}

TEST_F(CameraSourceTest, MuteClearsThePreviewAndSendsTheBackground) {
  FakeBackend cameras;
  auto source = make(cameras, "default");
  auto sink = std::make_shared<RecordingSink>();
  run(source->start(sink));
  deliver(cameras, nv12(64, 36));
  // deliver() moves the clock before the frame and not after it, so the current wall time is still
  // the capture time.
  const double capturedAt = double(clock.wallMilliseconds());
  auto preview = blocking([&] { return source->state().preview(); });
  EXPECT_NE(preview["image"], "");
  EXPECT_EQ(preview["capturedAtMs"], capturedAt);
  EXPECT_TRUE(preview["inputDelay"].is_object());

  blocking([&] { source->state().mute(true); });
  preview = blocking([&] { return source->state().preview(); });
  // Muting drops the picture already held, so the preview does not go on showing the last frame
  // from before.
  EXPECT_EQ(preview["image"], "");
  EXPECT_TRUE(preview["capturedAtMs"].is_null());
  deliver(cameras, nv12(64, 36));
  // The sink still gets one frame for each camera frame while muted, so the stream goes on; only
  // the content is replaced by the background colour.
  ASSERT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(sink->frames[1].format(), PixelFormat::bgra);
  const auto pixel = sink->frames[1].plane(0).data;
  // In BGRA order byte 0 is blue and byte 2 is red.
  EXPECT_EQ(pixel[0], NativePixelRenderer::kBackgroundBlue);
  EXPECT_EQ(pixel[2], NativePixelRenderer::kBackgroundRed);
  // A frame that arrives while muted must not bring the preview back, not even its time.
  EXPECT_TRUE(blocking([&] { return source->state().preview(); })["capturedAtMs"].is_null());

  // Unmuted again, a frame captured 600 ms ago is too old to show but its time is still told.
  blocking([&] { source->state().mute(false); });
  deliver(cameras, nv12(64, 36));
  const double lastAt = double(clock.wallMilliseconds());
  clock.advance(600ms);
  preview = blocking([&] { return source->state().preview(); });
  EXPECT_EQ(preview["image"], "");
  EXPECT_EQ(preview["capturedAtMs"], lastAt);
  run(source->stop());
}

// An exhausted renderer pool costs the one frame it could not make, not the rest of the session.
TEST_F(CameraSourceTest, AFailedRenderDropsThatFrameOnly) {
  FakeBackend cameras;
  auto source = make(cameras, "default");
  auto sink = std::make_shared<RecordingSink>();
  run(source->start(sink));
  // 32x18 differs from the 64x36 output, so each frame has to be rendered into a pool buffer. The
  // sink keeps them all, so the pool is used up and the one extra frame fails.
  for (std::size_t i = 0; i < NativePixelRenderer::kMaximumLiveBuffers + 1; ++i) deliver(cameras, nv12(32, 18));
  EXPECT_EQ(sink->frames.size(), NativePixelRenderer::kMaximumLiveBuffers);
  EXPECT_EQ(source->failedFrames(), 1u);
  EXPECT_TRUE(source->state().hasSink());

  // Letting go of the stored frames returns their buffers to the pool, and the next render
  // succeeds with the same sink and no restart.
  sink->frames.clear();  // the encoder lets go of its frames
  deliver(cameras, nv12(32, 18));
  EXPECT_EQ(sink->frames.size(), 1u);
  run(source->stop());
}

TEST_F(CameraSourceTest, StopDuringStartFailsItAndLeavesNoCamera) {
  FakeBackend cameras;
  auto source = make(cameras, "default");
  // Both operations are started before the queue is drained, so stop() arrives while start() is
  // still under way. The start must then report captureFailed and leave neither a running camera
  // nor a sink behind.
  auto starting = testing::start(io, source->start(std::make_shared<RecordingSink>()));
  auto stopping = testing::start(io, source->stop());
  testing::runUntilIdle(io);
  ASSERT_TRUE(starting->done && stopping->done);
  expectCaptureFailed([&] { starting->rethrow(); });
  EXPECT_FALSE(cameras.streaming);
  EXPECT_FALSE(source->running());
  EXPECT_FALSE(source->state().hasSink());
}

// The synthetic camera, as the program runs it without hardware: its full HD frames reach the sink
// unchanged at the rate the clock gives.
TEST_F(CameraSourceTest, CapturesTheSyntheticCamera) {
  platform::SyntheticCameraBackend cameras(clock, clock);
  // The output size equals the camera's, so frames pass through without rendering and the sink may
  // keep them all without using up the renderer's pool.
  auto source = make(cameras, std::string(platform::kSyntheticCameraId), 1920, 1080);
  auto sink = std::make_shared<RecordingSink>();
  run(source->start(sink));
  EXPECT_EQ(source->sourceGeometry(), (json::Json{{"width", 1920}, {"height", 1080}}));
  for (int i = 0; i < 10; ++i) {
    // Slightly more than 1/30 s (33,333.3 microseconds), so rounding does not leave a step just
    // short of the next frame. Ten steps need to yield only five frames, which keeps the test
    // independent of the exact phase.
    clock.advance(std::chrono::microseconds(33'334));
    testing::runUntilIdle(io);
  }
  EXPECT_GE(sink->frames.size(), 5u);
  ASSERT_FALSE(sink->frames.empty());
  EXPECT_EQ(sink->frames[0].width(), 1920);
  EXPECT_EQ(sink->frames[0].format(), PixelFormat::nv12VideoRange);
  run(source->stop());
  const auto received = sink->frames.size();
  // Three frame periods pass after the stop, enough for a timer left running to show itself as
  // extra frames.
  clock.advance(100ms);
  testing::runUntilIdle(io);
  EXPECT_EQ(sink->frames.size(), received);
}

}  // namespace
}  // namespace orvina::video
