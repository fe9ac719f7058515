#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvina::platform {

// Encodes a BGRA picture (alpha ignored) as a baseline JPEG with 4:2:0 chroma at `quality` (1 to
// 100). None when the view is unusable or the encoder fails. Thread-safe: each call has its own
// encoder.
std::optional<std::vector<std::uint8_t>> encodeJpeg(PlaneView bgra, int quality);

}  // namespace orvina::platform
