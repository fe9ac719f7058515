#pragma once

#include "Platform/Json/JsonText.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace orvina::video {

// Size of a frame packet's pixels: a frame scaled down so that its longer side is at most
// `maximumEdge` (never enlarged), each side truncated and at least 1.
struct PacketGeometry {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t pixelBytes() const { return std::int64_t(width) * height * 4; }
  friend bool operator==(const PacketGeometry&, const PacketGeometry&) = default;
};

PacketGeometry packetGeometry(std::int32_t width, std::int32_t height, std::optional<std::int32_t> maximumEdge);

// Builds descriptor-3 frame packets: a 32-bit little-endian header length H, a 32-bit
// little-endian pixel byte count P, H bytes of compact JSON header, then P bytes of tightly packed
// RGBA rows, top to bottom. The pixels are rendered straight into the packet's bytes. The buffer is
// made with the builder for the largest packet (the longest header and a 1080p frame) and written
// through once then: the first packet, a larger frame or a header that grows by a digit never pays
// for faulting in fresh memory (8 MB is some 2,000 page faults, tens of milliseconds) while frames
// wait. Made on any thread, then used by one thread at a time.
class FramePacketBuilder {
 public:
  FramePacketBuilder();

  static constexpr std::int64_t kMaximumPixelBytes = 1920 * 1080 * 4;
  static constexpr std::size_t kHeaderLimit = 16'384;  // headers are shorter
  static constexpr std::size_t kMaximumPacketBytes = 8 + kHeaderLimit + std::size_t(kMaximumPixelBytes);

  // The packet of `frame` with `header` plus "width", "height" and "stride" (replacing keys of
  // those names), valid until the next build; none when the frame is too large after scaling, the
  // header is unwritable or too long, or the frame's pixel format cannot be rendered.
  std::optional<std::span<const std::uint8_t>> build(const platform::PixelBuffer& frame, json::OrderedJson header,
                                                     std::optional<std::int32_t> maximumEdge);

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;  // kMaximumPacketBytes
};

}  // namespace orvina::video
