#include "Platform/Media/SyntheticCamera.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

namespace orvina::platform {

namespace {

struct Yuv {
  std::uint8_t y, cb, cr;
};

// 75% colour bars in BT.601 video range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Yuv, 8> kBars = {{{180, 128, 128},
                                       {162, 44, 142},
                                       {131, 156, 44},
                                       {112, 72, 58},
                                       {84, 184, 198},
                                       {65, 100, 212},
                                       {35, 212, 114},
                                       {16, 128, 128}}};

}  // namespace

void drawSyntheticCameraFrame(MutablePixelBuffer& picture, std::uint64_t index) {
  const std::int64_t width = picture.width();
  const std::int64_t height = picture.height();
  const std::int64_t barWidth = std::max<std::int64_t>(width / 8, 2) & ~std::int64_t(1);
  const std::int64_t shift = std::int64_t((index * 8) % std::uint64_t(barWidth * 8));
  const std::int64_t side = std::max<std::int64_t>(std::min(width, height) / 8, 2) & ~std::int64_t(1);
  const std::int64_t travelX = std::max<std::int64_t>(width - side, 1);
  const std::int64_t travelY = std::max<std::int64_t>(height - side, 1);
  const std::int64_t squareX = std::int64_t((index * 6) % std::uint64_t(travelX)) & ~std::int64_t(1);
  const std::int64_t squareY = std::int64_t((index * 4) % std::uint64_t(travelY)) & ~std::int64_t(1);
  const auto barAt = [&](std::int64_t x) { return kBars[std::size_t(((x + shift) / barWidth) % 8)]; };
  const auto squareRow = [&](std::int64_t y) { return y >= squareY && y < squareY + side; };
  // Every row is the bar pattern with the square's span written over it where the square is: one
  // template row, copied, keeps a frame cheap to draw even in a sanitizer build.
  std::vector<std::uint8_t> pattern;

  auto luma = picture.plane(0);
  pattern.resize(std::size_t(luma.width));
  for (std::int64_t x = 0; x < luma.width; ++x) pattern[std::size_t(x)] = barAt(x).y;
  const std::int64_t lumaFrom = std::min<std::int64_t>(squareX, luma.width);
  const std::int64_t lumaTo = std::min<std::int64_t>(squareX + side, luma.width);
  for (std::int64_t y = 0; y < luma.height; ++y) {
    auto* row = luma.data + y * luma.bytesPerRow;
    std::memcpy(row, pattern.data(), pattern.size());
    if (squareRow(y)) std::memset(row + lumaFrom, 235, std::size_t(lumaTo - lumaFrom));
  }
  // The number strip, over whatever the pattern drew there: one row of cells, copied down.
  const std::int64_t stripHeight = std::max<std::int64_t>(height / 10, 2) & ~std::int64_t(1);
  const std::int64_t stripTop = std::max<std::int64_t>(height - stripHeight, 0);
  for (std::int64_t x = 0; x < luma.width; ++x) {
    const std::int64_t cell = std::min<std::int64_t>(x * kNumberStripCells / width, kNumberStripCells - 1);
    const bool white = cell == 0 || (cell > 1 && (index >> (kNumberStripBits - 1 - int(cell - 2))) & 1);
    pattern[std::size_t(x)] = white ? 235 : 16;
  }
  for (std::int64_t y = stripTop; y < luma.height; ++y) {
    std::memcpy(luma.data + y * luma.bytesPerRow, pattern.data(), std::size_t(luma.width));
  }
  if (picture.planeCount() < 2) return;
  auto chroma = picture.plane(1);
  pattern.resize(std::size_t(2 * chroma.width));
  for (std::int64_t x = 0; x < chroma.width; ++x) {
    const auto bar = barAt(2 * x);
    pattern[std::size_t(2 * x)] = bar.cb;
    pattern[std::size_t(2 * x + 1)] = bar.cr;
  }
  // Chroma sample x covers luma column 2x: it is white where 2x falls inside the square.
  const std::int64_t chromaFrom = std::min<std::int64_t>((squareX + 1) / 2, chroma.width);
  const std::int64_t chromaTo = std::min<std::int64_t>((squareX + side + 1) / 2, chroma.width);
  for (std::int64_t y = 0; y < chroma.height; ++y) {
    auto* row = chroma.data + y * chroma.bytesPerRow;
    std::memcpy(row, pattern.data(), pattern.size());
    if (squareRow(2 * y) && chromaTo > chromaFrom)
      std::memset(row + 2 * chromaFrom, 128, std::size_t(2 * (chromaTo - chromaFrom)));
    if (2 * y >= stripTop) std::memset(row, 128, std::size_t(2 * chroma.width));
  }
}

SyntheticCameraSource::SyntheticCameraSource(std::int32_t width, std::int32_t height, int framesPerSecond,
                                             const Clock& clock, Sleeper& sleeper)
    : pool_(PixelFormat::nv12VideoRange, width, height, kPoolSize),
      period_(std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(1)) / std::max(framesPerSecond, 1)),
      clock_(clock), sleeper_(sleeper) {}

boost::asio::awaitable<void> SyntheticCameraSource::run(FrameHandler handler) {
  const auto start = clock_.now();
  for (std::uint64_t slot = 0;; ++slot) {
    const auto due = start + period_ * std::int64_t(slot);
    const auto now = clock_.now();
    if (due > now) {
      co_await sleeper_.sleepFor(due - now);
    } else {
      slot = std::uint64_t((now - start) / period_);
      // Behind schedule (drawing takes longer than a period, as in a sanitizer build under load):
      // give the capture executor back once per frame, or its other work never runs again.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    auto picture = pool_.acquire();
    if (!picture) {
      ++skipped_;
      continue;
    }
    drawSyntheticCameraFrame(*picture, slot);
    const auto uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch());
    handler(std::move(*picture).freeze(), MediaTime(uptime.count(), 1'000'000'000));
  }
}

}  // namespace orvina::platform
