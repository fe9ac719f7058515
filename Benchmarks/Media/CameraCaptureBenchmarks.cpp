// A camera frame's road from the driver to the frame listener: DQBUF on a fake V4L2 node, the
// buffer checks, the conversion into a pooled NV12 picture, QBUF and the SDK's frame of the requested
// size, next to the bare library calls on the same bytes, in the same run. The driver's own copy
// into its buffer is outside the timing (manual time: only the road is clocked). "allocs/frame" counts heap allocations inside the timed
// loop and must be 0.

#include "Support/AllocationCounter.h"
#include "Platform/Media/V4l2CameraBackend.h"
#include "QuvaSDK/Foundation/Media/CameraCaptureManager.h"
#include "Support/CameraPictures.h"
#include "Support/FakeV4l2Device.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

using orvina::benchmarks::gAllocations;

namespace {

using orvina::testing::FakeV4l2Camera;

// The camera's own picture size. Both numbers must stay even, because the chroma sizes and offsets
// below are computed by halving them.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One camera on a fake node, captured by the SDK's back-end on an io_context polled here.
class CameraRoad {
 public:
  // The order matters: the node's file must exist and the back-end must be built before
  // listCameras() is asked for a camera, and at(0) throws if none is listed. The opener keeps a
  // pointer to device_, so every open of video0 lands on the fake.
  CameraRoad(std::uint32_t code, int outputWidth, int outputHeight) : device_(options(code)) {
    std::filesystem::create_directories(directory_);
    // An empty file is enough: it gives the directory an entry whose path the opener maps to
    // device_.
    std::ofstream(directory_ / "video0");
    backend_ = std::make_shared<orvina::platform::V4l2CameraBackend>(
        orvina::platform::V4l2Directories{directory_, directory_ / "sys",
                                          orvina::testing::fakeV4l2Opener({{directory_ / "video0", &device_}})},
        orvina::platform::SystemClock::shared());
    manager_ = std::make_unique<quva::CameraCaptureManager>(backend_, io_.get_executor());
    boost::asio::co_spawn(io_,
                          manager_->start({outputWidth, outputHeight, quva::VideoPixelFormat::nv12}, 30,
                                          backend_->listCameras().at(0).id,
                                          [this](const quva::VideoFrame& frame) {
                                            ++frames_;
                                            benchmark::DoNotOptimize(frame.planes()[0].bytes().data());
                                          },
                                          [](const quva::QuvaError&) {}),
                          boost::asio::detached);
    // co_spawn only queues the start, and this runs it as far as it gets without waiting, so that
    // the first frame() finds the capture going.
    poll();
  }
  // stop() is a coroutine on manager_, so it has to be polled before the manager is reset. The
  // second poll runs whatever handlers the reset leaves queued, while the back-end and the fake
  // still exist.
  ~CameraRoad() {
    boost::asio::co_spawn(io_, manager_->stop(), boost::asio::detached);
    poll();
    manager_.reset();
    poll();
    std::filesystem::remove_all(directory_);
  }

  // The driver fills a buffer (untimed), then the road takes it to the listener (timed).
  void frame(benchmark::State* timed, const std::vector<std::uint8_t>& bytes) {
    // Only the fake's capture() runs between the two readings, so the difference is the driver's
    // share and can be taken off the total later.
    const auto before = gAllocations.load();
    // The timestamp advances by 33,333 per frame, one thirtieth of a second in microseconds: the
    // first frame carries 1,033,333, the next 1,066,666.
    device_.capture({bytes, std::nullopt, std::nullopt, 0, time_ += 33'333});
    driverAllocations_ += gAllocations.load() - before;
    const auto start = std::chrono::steady_clock::now();
    poll();
    // Null during warm-up. In the timed loop each iteration must set its time once, as manual
    // timing requires.
    if (timed) timed->SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  // Allocations of the driver's side (the fake's copy of the picture), which the timing leaves out.
  std::uint64_t driverAllocations() const { return driverAllocations_; }

  std::uint64_t frames() const { return frames_; }

 private:
  // One format at one size and one frame interval of 1/30 s, so a smaller requested output can't
  // be met by another camera mode and has to be scaled.
  static FakeV4l2Camera::Options options(std::uint32_t code) {
    FakeV4l2Camera::Options options;
    options.formats = {{code, {{kWidth, kHeight, {{1, 30}}}}}};
    return options;
  }
  void poll() {
    // An io_context that ran out of work counts as stopped, and poll() would then return at once
    // without running new handlers. poll() itself never waits for work that isn't ready yet.
    io_.restart();
    io_.poll();
  }

  // The process id keeps benchmark processes running side by side out of each other's directory.
  const std::filesystem::path directory_ =
      std::filesystem::temp_directory_path() / ("camera-benchmark-" + std::to_string(::getpid()));
  // Members are destroyed in reverse order, so the context and the fake outlive the back-end and
  // the manager that use them.
  boost::asio::io_context io_;
  FakeV4l2Camera device_;
  std::shared_ptr<orvina::platform::V4l2CameraBackend> backend_;
  std::unique_ptr<quva::CameraCaptureManager> manager_;
  std::uint64_t frames_ = 0;
  std::uint64_t driverAllocations_ = 0;
  std::int64_t time_ = 1'000'000;
};

void runRoad(benchmark::State& state, std::uint32_t code, int width, int height, const std::vector<std::uint8_t>& bytes) {
  CameraRoad road(code, width, height);
  for (int i = 0; i < 8; ++i) road.frame(nullptr, bytes);  // warm-up fills the pools
  const auto allocations = gAllocations.load();
  const auto driver = road.driverAllocations();
  const auto before = road.frames();
  for (auto _ : state) road.frame(&state, bytes);
  // Both terms are differences since the warm-up: if the total grew by 500 and the driver's share
  // by 500, the road allocated nothing.
  const auto roadAllocations = gAllocations.load() - allocations - (road.driverAllocations() - driver);
  state.counters["allocs/frame"] = benchmark::Counter(double(roadAllocations), benchmark::Counter::kAvgIterations);
  // 1 means that one frame reached the listener for each timed frame; a lower value shows frames
  // lost or still waiting.
  state.counters["delivered"] = double(road.frames() - before) / double(state.iterations());
}

const std::vector<std::uint8_t>& yuyv() {
  static const auto bytes = orvina::testing::yuyvPicture(kWidth, kHeight, {900, 500, 64});
  return bytes;
}

const std::vector<std::uint8_t>& mjpeg() {
  static const auto bytes = orvina::testing::mjpegPicture(kWidth, kHeight, {900, 500, 64});
  return bytes;
}

// The bare calls: turbojpeg's planar decode and libyuv's conversion (and scaling).
struct BareJpeg {
  BareJpeg() : handle(tjInitDecompress()) {}
  ~BareJpeg() { tjDestroy(handle); }
  // nv12 must already hold 3,110,400 bytes: 2,073,600 of luma, then 1,036,800 of interleaved
  // chroma.
  void decodeToNv12(std::vector<std::uint8_t>& nv12) {
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    tjDecompressToYUVPlanes(handle, const_cast<unsigned char*>(mjpeg().data()), mjpeg().size(), planes, kWidth,
                            strides, kHeight, TJFLAG_STOPONWARNING);
    // NV21 stores V before U, so passing the V plane as U and the U plane as V yields U first,
    // which is NV12.
    libyuv::I422ToNV21(y.data(), kWidth, v.data(), kWidth / 2, u.data(), kWidth / 2, nv12.data(), kWidth,
                       nv12.data() + kWidth * kHeight, kWidth, kWidth, kHeight);
  }
  tjhandle handle;
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(kWidth * kHeight);
  // 4:2:2 chroma has half the width but the full height, 960 x 1080 bytes a plane; the conversion
  // to NV12 then halves the height.
  std::vector<std::uint8_t> u = std::vector<std::uint8_t>(kWidth / 2 * kHeight);
  std::vector<std::uint8_t> v = std::vector<std::uint8_t>(kWidth / 2 * kHeight);
};

void BM_Yuyv1080pToNv12_1080p(benchmark::State& state) { runRoad(state, V4L2_PIX_FMT_YUYV, kWidth, kHeight, yuyv()); }

void BM_Yuyv1080pToNv12_1080p_BareLibyuv(benchmark::State& state) {
  std::vector<std::uint8_t> nv12(kWidth * kHeight * 3 / 2);
  for (auto _ : state) {
    // YUYV packs two bytes per pixel, hence a source stride of 3,840.
    libyuv::YUY2ToNV12(yuyv().data(), kWidth * 2, nv12.data(), kWidth, nv12.data() + kWidth * kHeight, kWidth, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(nv12.data());
  }
}

void BM_Mjpeg1080pToNv12_1080p(benchmark::State& state) { runRoad(state, V4L2_PIX_FMT_MJPEG, kWidth, kHeight, mjpeg()); }

void BM_Mjpeg1080pToNv12_1080p_BareLibraries(benchmark::State& state) {
  BareJpeg jpeg;
  std::vector<std::uint8_t> nv12(kWidth * kHeight * 3 / 2);
  for (auto _ : state) {
    jpeg.decodeToNv12(nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}

void BM_Mjpeg1080pToNv12_720p(benchmark::State& state) { runRoad(state, V4L2_PIX_FMT_MJPEG, 1280, 720, mjpeg()); }

void BM_Mjpeg1080pToNv12_720p_BareLibraries(benchmark::State& state) {
  BareJpeg jpeg;
  std::vector<std::uint8_t> nv12(kWidth * kHeight * 3 / 2);
  std::vector<std::uint8_t> out(1280 * 720 * 3 / 2);
  for (auto _ : state) {
    jpeg.decodeToNv12(nv12);
    libyuv::ScalePlane(nv12.data(), kWidth, kWidth, kHeight, out.data(), 1280, 1280, 720, libyuv::kFilterBox);
    // Widths here count UV pairs but strides count bytes: 960 x 540 pairs become 640 x 360, with
    // strides of 1,920 and 1,280.
    libyuv::UVScale(nv12.data() + kWidth * kHeight, kWidth, kWidth / 2, kHeight / 2, out.data() + 1280 * 720, 1280,
                    640, 360, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_Yuyv1080pToNv12_1080p)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Yuyv1080pToNv12_1080p_BareLibyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mjpeg1080pToNv12_1080p)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Mjpeg1080pToNv12_1080p_BareLibraries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mjpeg1080pToNv12_720p)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_Mjpeg1080pToNv12_720p_BareLibraries)->Unit(benchmark::kMicrosecond);

}  // namespace
