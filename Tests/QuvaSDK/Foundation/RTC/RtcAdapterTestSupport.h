/*
 * Makes synthetic pictures and audio and provides a fixture in which engine callbacks and posted
 * work run on the test thread, and only during poll(). A derived test gets its platform from
 * makePlatform() and steers the engine through provider_.
 */
#pragma once

// Shared set-up of the RTC adapter's tests: a polled io_context for every executor, a manual
// clock, and a platform over the scripted engine.

#include "Platform/Async/ManualClock.h"
#include "QuvaSDK/Foundation/RTC/AgoraRtcPlatform.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcEngine.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <numeric>

namespace quva::testing {

// Luma comes first, then half as many chroma bytes. A 4 by 4 picture has 16 + 8 = 24 bytes, with
// chroma at offset 16 in 2 rows of 4. Width and height must be even for the planes to fit.
inline orvina::platform::PixelBuffer nv12Picture(std::int32_t width, std::int32_t height) {
  using namespace orvina::platform;
  const auto lumaBytes = std::int64_t(width) * height;
  std::vector<std::uint8_t> bytes(std::size_t(lumaBytes + lumaBytes / 2));
  std::iota(bytes.begin(), bytes.end(), std::uint8_t(1));
  return PixelBuffer::wrap(PixelFormat::nv12FullRange, width, height, ByteBuffer(std::move(bytes)),
                           {PlaneLayout{0, width, width, height}, PlaneLayout{lumaBytes, width, width / 2, height / 2}});
}

// Both planes are described within one buffer: at 4 by 4, luma covers bytes 0 to 15 and chroma 16
// to 23.
inline VideoFrame nv12Frame(std::int64_t width, std::int64_t height, std::int64_t timestampUs = 0) {
  const ByteBuffer data(std::vector<std::uint8_t>(std::size_t(width * height * 3 / 2), 7));
  return VideoFrame(VideoFormat{width, height, VideoPixelFormat::nv12}, timestampUs, VideoRotation::rotation0,
                    VideoFramePlanes{VideoFramePlane(data, width, 0, width * height),
                                     VideoFramePlane(data, width, width * height, width * height / 2)});
}

inline AudioFrame audioFrame(std::size_t bytes, std::int64_t timestampUs = 0) {
  return AudioFrame{ByteBuffer(std::vector<std::uint8_t>(bytes, 1)), timestampUs};
}

class RtcAdapterFixture : public ::testing::Test {
 protected:
  void poll() { orvina::testing::runUntilIdle(io_); }

  RtcRuntime runtime() { return RtcRuntime{io_.get_executor(), &clock_, &clock_}; }

  std::shared_ptr<AgoraRtcPlatform> makePlatform() {
    auto platform = AgoraRtcPlatform::create("app", *provider_, runtime());
    // Drops the calls made during creation, so a test counts only its own.
    if (platform) provider_->engine()->clearCalls();
    return platform;
  }

  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  // Declared after io_, because the initializer needs its executor.
  std::shared_ptr<FakeRtcEngineProvider> provider_ = std::make_shared<FakeRtcEngineProvider>(io_.get_executor());
};

}  // namespace quva::testing
