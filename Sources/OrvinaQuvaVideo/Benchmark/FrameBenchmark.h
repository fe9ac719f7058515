#pragma once

#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "Platform/Async/Clock.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Media/PixelBuffer.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <cstdint>
#include <optional>
#include <string>

namespace orvina::video {

// How long a frame still being written to descriptor 3 may take at the end: of the benchmark, and of
// the program's exit.
inline constexpr std::chrono::seconds kFrameDrainBound{2};

// What the frame-channel benchmark runs: each number from the input object when it is an integer,
// else its default.
struct BenchmarkParameters {
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  std::int64_t fps = 30;
  std::int64_t frames = 135;
  std::string sessionId = "native-benchmark";
  std::int64_t generation = 1;
};

// The parameters of `payload`, or none when one is out of range (1 to 1920 per side, at most
// 2,073,600 pixels, 1 to 60 fps, 1 to 1800 frames).
std::optional<BenchmarkParameters> benchmarkParameters(const json::Json& payload);

// The benchmark's synthetic BGRA frame: at (x, y) blue (x ^ y) * 13, green 11y + 5x, red 3y + 17x,
// each truncated to 8 bits, alpha 255. Throws NativeVideoFailure(frameFailed) for an unusable size.
platform::PixelBuffer benchmarkPattern(std::int32_t width, std::int32_t height);

// Offers the pattern to `frames` at the requested rate, paced from the start time (a late frame
// does not move later deadlines), counts the frames the channel accepts, waits for the channel to
// drain and returns the "benchmark-completed" object. Sends "benchmark-ready" on `output` first.
// Fails with NativeVideoFailure: invalidCommand for the parameters, frameFailed when the channel
// cannot write to its descriptor (nothing would reach the reader, so no count would mean anything)
// or has not drained within kFrameDrainBound (the reader has stopped reading).
// Runs on the caller's executor; time comes from `clock` and `sleeper`.
boost::asio::awaitable<json::Json> benchmarkFrames(json::Json payload, NativeFrameOutput& frames,
                                                   NativeControlOutput& output, const platform::Clock& clock,
                                                   platform::Sleeper& sleeper);

}  // namespace orvina::video
