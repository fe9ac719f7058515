#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvina::emulator {

// The colour that stands for the generation's reference image in generated frames: derived only from
// the reference image's bytes (or, when they cannot be had, its path), so that a change of reference
// changes every generated frame visibly. Empty bytes give mid grey.
struct ReferenceStamp {
  std::uint8_t luma = 128;
  std::uint8_t cb = 128;
  std::uint8_t cr = 128;

  static ReferenceStamp from(std::string_view referenceBytes);
  friend bool operator==(const ReferenceStamp&, const ReferenceStamp&) = default;
};

// What the emulated model "generates" from one camera frame: the frame resampled to `width` x
// `height`, its brightness inverted (a negative, plain to see) and the reference stamp filling the
// top-left quarter. Deterministic; video-range NV12 out. None for a source that is not NV12 or a
// size that is not even and at least 2 x 2. Pure function, any thread.
std::optional<platform::PixelBuffer> generateFrame(const platform::PixelBuffer& source, std::int32_t width,
                                                   std::int32_t height, const ReferenceStamp& reference);
// The same, written into `output`, whose size is the generated one: every byte of it is written, so
// a reused picture from a pool serves. None also when `output` is not video-range NV12.
std::optional<platform::PixelBuffer> generateFrame(const platform::PixelBuffer& source,
                                                   platform::MutablePixelBuffer output,
                                                   const ReferenceStamp& reference);

}  // namespace orvina::emulator
