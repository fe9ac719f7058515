// The virtual camera's fit: a 1728x972 NV12 frame (the first landscape target) letterboxed into a
// 1920x1080 YUYV buffer, against the bare libyuv kernels it calls on the same sizes, in the same run.
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Media/YuyvFit.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>

#include <cstdint>
#include <vector>

namespace {

using orvina::platform::PixelBuffer;

constexpr int kSourceWidth = 1728;
constexpr int kSourceHeight = 972;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

PixelBuffer gradient() {
  orvina::platform::MutablePixelBuffer picture(orvina::platform::PixelFormat::nv12VideoRange, kSourceWidth,
                                               kSourceHeight);
  // Plane 0 is the luma and plane 1 the interleaved chroma. Both get values from 16 to 16 + 219 =
  // 235, which stay inside the video range.
  for (int p = 0; p < 2; ++p) {
    auto plane = picture.plane(p);
    // Rows are stepped by bytesPerRow but filled only to width x bytesPerSample, so both chroma
    // bytes of a sample are written and any row padding is left alone.
    for (int row = 0; row < plane.height; ++row)
      for (int x = 0; x < plane.width * plane.bytesPerSample; ++x)
        plane.data[row * plane.bytesPerRow + x] = std::uint8_t(16 + (x + row) % 220);
  }
  return std::move(picture).freeze();
}

void BM_VirtualCameraFit(benchmark::State& state) {
  const auto frame = gradient();
  // YUYV takes two bytes a pixel: 1920 x 1080 x 2 = 4,147,200 bytes.
  std::vector<std::uint8_t> image(std::size_t(kWidth) * kHeight * 2);
  // One fitter serves the whole run, so its construction is not timed.
  orvina::platform::YuyvFitter fitter;
  for (auto _ : state) {
    fitter.fit(frame, image.data(), image.size(), kWidth * 2, kWidth, kHeight);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_VirtualCameraFit)->Unit(benchmark::kMicrosecond);

// The same kernels on the same fitted size, with no bars, no checks and no scratch management.
void BM_VirtualCameraBareKernels(benchmark::State& state) {
  const auto frame = gradient();
  // Both sizes are 16:9, and 1728 x 10/9 = 1920 just as 972 x 10/9 = 1080, so a fit that keeps the
  // shape can fill the target.
  const auto rect = orvina::platform::fitRect(kSourceWidth, kSourceHeight, kWidth, kHeight);
  const int cw = rect.width / 2, ch = rect.height / 2;
  std::vector<std::uint8_t> luma(std::size_t(rect.width) * rect.height), chroma(std::size_t(cw) * ch * 2),
      u(std::size_t(cw) * ch), v(std::size_t(cw) * ch), image(std::size_t(kWidth) * kHeight * 2);
  const auto y = frame.plane(0);
  const auto uv = frame.plane(1);
  for (auto _ : state) {
    libyuv::ScalePlane(y.data, int(y.bytesPerRow), kSourceWidth, kSourceHeight, luma.data(), rect.width, rect.width,
                       rect.height, libyuv::kFilterBilinear);
    // Sizes are in U/V pairs and strides in bytes, hence `cw * 2` for a row of `cw` pairs.
    libyuv::UVScale(uv.data, int(uv.bytesPerRow), kSourceWidth / 2, kSourceHeight / 2, chroma.data(), cw * 2, cw, ch,
                    libyuv::kFilterBilinear);
    // I420ToYUY2 reads U and V from separate planes, so the scaled pairs have to be split first.
    libyuv::SplitUVPlane(chroma.data(), cw * 2, u.data(), cw, v.data(), cw, cw, ch);
    // The output starts at the rectangle's top left corner: `rect.y` rows of 3840 bytes, then two
    // bytes per pixel. A corner at x 2, y 1 would start at byte 3844.
    libyuv::I420ToYUY2(luma.data(), rect.width, u.data(), cw, v.data(), cw,
                       image.data() + rect.y * kWidth * 2 + rect.x * 2, kWidth * 2, rect.width, rect.height);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_VirtualCameraBareKernels)->Unit(benchmark::kMicrosecond);

}  // namespace
