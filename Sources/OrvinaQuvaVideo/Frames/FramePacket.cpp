/*
 * Lays out a frame as two length fields, a JSON header and pixels in one reused buffer. build()
 * settles the scaled size first, since both the size limit and the header's fields depend on it,
 * and then fills the packet from front to back. A refusal returns none, not a partial packet.
 */
#include "OrvinaQuvaVideo/Frames/FramePacket.h"

#include "Platform/Media/PixelOperations.h"

#include <algorithm>
#include <cstring>

namespace orvina::video {
namespace {

// Low byte first whatever the machine's byte order: 640 becomes 80 02 00 00 in hexadecimal.
void putLittleEndian32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

PacketGeometry packetGeometry(std::int32_t width, std::int32_t height, std::optional<std::int32_t> maximumEdge) {
  double factor = 1.0;
  // 1920x1080 with an edge of 960 gives 960x540; 4000x1 with 1000 gives 1000x1, as the height 0.25
  // truncates to 0 and is raised to 1.
  if (maximumEdge) factor = std::min(1.0, double(*maximumEdge) / double(std::max(width, height)));
  return {std::max<std::int32_t>(1, std::int32_t(double(width) * factor)),
          std::max<std::int32_t>(1, std::int32_t(double(height) * factor))};
}

FramePacketBuilder::FramePacketBuilder()
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaximumPacketBytes)) {
  std::memset(buffer_.get(), 0, kMaximumPacketBytes);
}

std::optional<std::span<const std::uint8_t>> FramePacketBuilder::build(const platform::PixelBuffer& frame,
                                                                       json::OrderedJson header,
                                                                       std::optional<std::int32_t> maximumEdge) {
  const PacketGeometry geometry = packetGeometry(frame.width(), frame.height(), maximumEdge);
  const std::int64_t pixelBytes = geometry.pixelBytes();
  if (pixelBytes > kMaximumPixelBytes) return std::nullopt;
  if (!header.is_object()) header = json::OrderedJson::object();
  header["width"] = geometry.width;
  header["height"] = geometry.height;
  header["stride"] = geometry.width * 4;
  const auto text = json::write(header);
  // Together with the pixel limit above, this keeps the writes below inside the fixed buffer.
  if (!text || text->size() >= kHeaderLimit) return std::nullopt;

  const std::size_t size = 8 + text->size() + std::size_t(pixelBytes);
  std::uint8_t* packet = buffer_.get();
  putLittleEndian32(packet, std::uint32_t(text->size()));
  putLittleEndian32(packet + 4, std::uint32_t(pixelBytes));
  std::memcpy(packet + 8, text->data(), text->size());
  platform::MutablePlaneView pixels{packet + 8 + text->size(), std::int64_t(geometry.width) * 4, geometry.width,
                                    geometry.height, 4};
  const platform::CropRect whole{0, 0, frame.width(), frame.height()};
  // The header is already written by now, so a failure here also invalidates the previous packet.
  if (!platform::pixel_ops::renderPacked(frame, whole, pixels, platform::pixel_ops::PackedOrder::rgba)) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(packet, size);
}

}  // namespace orvina::video
