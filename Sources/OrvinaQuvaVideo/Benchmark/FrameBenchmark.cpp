/*
 * Measures how many frames a frame output accepts when one synthetic picture is offered at a fixed
 * rate. The payload is first reduced to bounded parameters, then the picture is drawn once and
 * sent again for each frame under a new header. The result is returned only after the output has
 * drained without a failure.
 */
#include "OrvinaQuvaVideo/Benchmark/FrameBenchmark.h"

#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "Platform/Async/Timeout.h"

#include <chrono>

namespace orvina::video {
namespace {

// A missing member, a string or a fraction such as 30.0 gives none, so the caller's default stands
// in for it.
std::optional<std::int64_t> integerMember(const json::Json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_number_integer()) return std::nullopt;
  // Converting a larger unsigned value to int64 would turn it negative. Clamped, it stays huge and
  // the range check still refuses it.
  if (member->is_number_unsigned() && member->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return INT64_MAX;
  return member->get<std::int64_t>();
}

}  // namespace

std::optional<BenchmarkParameters> benchmarkParameters(const json::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  BenchmarkParameters parameters;
  parameters.width = integerMember(payload, "width").value_or(parameters.width);
  parameters.height = integerMember(payload, "height").value_or(parameters.height);
  parameters.fps = integerMember(payload, "fps").value_or(parameters.fps);
  parameters.frames = integerMember(payload, "frames").value_or(parameters.frames);
  parameters.sessionId = json::stringMember(payload, "sessionId").value_or(parameters.sessionId);
  parameters.generation = integerMember(payload, "generation").value_or(parameters.generation);
  // The sides are checked first, so their product cannot overflow. 1920x1080 is exactly 2,073,600
  // and passes, as does 1080x1920, while 1920x1081 is refused.
  const bool valid = parameters.width >= 1 && parameters.width <= 1920 && parameters.height >= 1 &&
                     parameters.height <= 1920 && parameters.width * parameters.height <= 2'073'600 &&
                     parameters.fps >= 1 && parameters.fps <= 60 && parameters.frames >= 1 &&
                     parameters.frames <= 1800;
  if (!valid) return std::nullopt;
  return parameters;
}

platform::PixelBuffer benchmarkPattern(std::int32_t width, std::int32_t height) {
  try {
    platform::MutablePixelBuffer picture(platform::PixelFormat::bgra, width, height);
    auto plane = picture.plane(0);
    for (std::int32_t y = 0; y < height; ++y) {
      // Rows are bytesPerRow apart, which may be more than 4 * width. At x = 100, y = 50 the bytes
      // are 94 (86 * 13 = 1118), 26 (1050), 58 (1850) and 255.
      std::uint8_t* row = plane.data + std::int64_t(y) * plane.bytesPerRow;
      for (std::int32_t x = 0; x < width; ++x) {
        row[4 * x + 0] = std::uint8_t((x ^ y) * 13);
        row[4 * x + 1] = std::uint8_t(11 * y + 5 * x);
        row[4 * x + 2] = std::uint8_t(3 * y + 17 * x);
        row[4 * x + 3] = 255;
      }
    }
    return std::move(picture).freeze();
  } catch (const platform::PixelBufferError&) {
    throw NativeVideoFailure(NativeVideoError::frameFailed);
  }
}

boost::asio::awaitable<json::Json> benchmarkFrames(json::Json payload, NativeFrameOutput& frames,
                                                   NativeControlOutput& output, const platform::Clock& clock,
                                                   platform::Sleeper& sleeper) {
  const auto parameters = benchmarkParameters(payload);
  if (!parameters) throw NativeVideoFailure(NativeVideoError::invalidCommand);
  // The parameters are at most 1920 here, so narrowing to 32 bits loses nothing.
  const auto pattern = benchmarkPattern(std::int32_t(parameters->width), std::int32_t(parameters->height));
  output.send(json::Json{{"event", "benchmark-ready"},
                         {"width", parameters->width},
                         {"height", parameters->height},
                         {"fps", parameters->fps},
                         {"frames", parameters->frames}});

  const auto start = clock.now();
  std::int64_t admitted = 0;
  for (std::int64_t i = 0; i < parameters->frames; ++i) {
    // Multiplying before dividing keeps rounding from adding up: at 30 fps frame 1 is due at
    // 33,333,333 ns and frame 30 at exactly one second.
    const auto deadline = start + std::chrono::duration_cast<platform::Clock::Duration>(
                                      std::chrono::nanoseconds(i * 1'000'000'000 / parameters->fps));
    const auto now = clock.now();
    if (deadline > now) co_await sleeper.sleepFor(deadline - now);
    // Checked before each send, so a broken channel ends the run instead of passing for refused
    // frames.
    if (frames.hasFailed()) throw NativeVideoFailure(NativeVideoError::frameFailed);
    const double receivedAtMs =
        std::chrono::duration<double, std::milli>(clock.wallNow().time_since_epoch()).count();
    json::OrderedJson header{{"kind", "remote"},
                             {"sessionId", parameters->sessionId},
                             {"generation", parameters->generation},
                             {"frameId", i},
                             {"receivedAtMs", receivedAtMs}};
    // A refused frame is not offered again; it only leaves the admitted count below the attempted
    // one.
    if (frames.send(pattern, std::move(header), std::nullopt)) ++admitted;
  }
  const bool drained = co_await platform::withTimeout(sleeper, kFrameDrainBound, frames.drain());
  // The failure is checked again because a write may fail after the loop's last check.
  if (!drained || frames.hasFailed()) throw NativeVideoFailure(NativeVideoError::frameFailed);
  co_return json::Json{{"event", "benchmark-completed"},
                       {"attemptedFrames", parameters->frames},
                       {"admittedFrames", admitted},
                       {"scope", "offline-native-fd3-copy"},
                       {"cloudMeasured", false},
                       {"externalOutputMeasured", false}};
}

}  // namespace orvina::video
