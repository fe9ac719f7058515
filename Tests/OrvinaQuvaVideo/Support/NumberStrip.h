#pragma once

// Reads the synthetic camera's number strip (Platform/Media/SyntheticCamera.h) back from RGBA rows,
// after any scaling, coding or inversion of brightness the picture went through.

#include <cstdint>
#include <optional>

namespace orvina::testing {

// The frame number the strip names; none when the picture has no readable strip (a plain frame).
std::optional<std::uint32_t> readNumberStrip(const std::uint8_t* rgba, std::int32_t width, std::int32_t height,
                                             std::int32_t stride);

}  // namespace orvina::testing
