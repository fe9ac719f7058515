#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

namespace orvina::platform {

// Draws frame `index` of the synthetic camera's test pattern into an NV12 picture: eight colour
// bars that scroll left by 8 pixels per frame, a white square that crosses the picture diagonally,
// and along the bottom a number strip that names the frame, so that a frame can be recognised after
// scaling, coding and a change of brightness: the bottom tenth of the picture (at least 2 rows)
// split into kNumberStripCells equal cells across, cell 0 white and cell 1 black (the reader's
// references), then the low kNumberStripBits bits of `index`, most significant first, white for 1
// and black for 0; grey chroma throughout. The same index always gives the same pixels. Any thread.
void drawSyntheticCameraFrame(MutablePixelBuffer& picture, std::uint64_t index);
inline constexpr int kNumberStripBits = 16;
inline constexpr int kNumberStripCells = kNumberStripBits + 2;

// The camera that stands in for a real one in tests and the demo: video-range NV12 frames of the
// test pattern at a fixed rate. Runs on the executor of the coroutine that awaits run(); the clock
// and sleeper are injected, so tests drive it by hand. Frames come from a small bounded pool: when
// the consumer still holds every buffer, a frame is skipped rather than allocated.
class SyntheticCameraSource {
 public:
  using FrameHandler = std::function<void(const PixelBuffer& frame, MediaTime presentationTime)>;

  static constexpr std::size_t kPoolSize = 6;

  SyntheticCameraSource(std::int32_t width, std::int32_t height, int framesPerSecond, const Clock& clock,
                        Sleeper& sleeper);

  // Delivers frames until cancelled, each stamped with the clock's uptime (timescale 10^9). A late
  // wake-up skips the frame slots it missed instead of delivering them in a burst.
  boost::asio::awaitable<void> run(FrameHandler handler);

  std::uint64_t skippedFrames() const noexcept { return skipped_; }

 private:
  PixelBufferPool pool_;
  Clock::Duration period_;
  const Clock& clock_;
  Sleeper& sleeper_;
  std::uint64_t skipped_ = 0;
};

}  // namespace orvina::platform
