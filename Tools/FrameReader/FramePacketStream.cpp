/*
 * Cuts the frame channel's bytes into packets. `append` adds bytes to one buffer, and `nextView`
 * reads the packet at `consumed_`, checks it and moves `consumed_` past it; `next` does the same
 * and copies the pixels out. Callers take packets until none comes, then append more. The first
 * malformed packet sets `error_`, after which appended bytes are ignored and no packet is
 * returned.
 */
#include "FrameReader/FramePacketStream.h"

namespace orvina::frame_reader {

namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment of `bytes`
// matters: 00 01 00 00 gives 256. Each byte is widened first, so that a shift by 24 cannot
// overflow a signed int.
std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

// Accepts whole numbers from 1 to 65536. The upper bound also keeps `width * 4` well inside 32
// bits for the caller.
std::optional<std::int32_t> positiveMember(const nlohmann::json& header, const char* name) {
  const auto found = header.find(name);
  if (found == header.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < 1 || value > 1 << 16) return std::nullopt;
  return std::int32_t(value);
}

}  // namespace

std::string FramePacket::kind() const {
  const auto found = header.find("kind");
  return found != header.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void FramePacketStream::append(std::span<const std::uint8_t> bytes) {
  if (error_) return;
  // Drop what earlier packets used before growing, so the buffer holds about one packet.
  if (consumed_ > 0) {
    // Only here do used bytes leave the buffer, which is why a view lasts until the next append.
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<FramePacketView> FramePacketStream::fail(std::string why) {
  error_ = std::move(why);
  // The rest is dropped because no later packet boundary can be found; `pendingBytes` is 0 from
  // here on.
  buffer_.clear();
  consumed_ = 0;
  return std::nullopt;
}

std::optional<FramePacket> FramePacketStream::next() {
  auto view = nextView();
  if (!view) return std::nullopt;
  FramePacket packet;
  packet.header = std::move(view->header);
  packet.width = view->width;
  packet.height = view->height;
  packet.stride = view->stride;
  packet.pixels.assign(view->pixels.begin(), view->pixels.end());
  return packet;
}

std::optional<FramePacketView> FramePacketStream::nextView() {
  if (error_ || pendingBytes() < 8) return std::nullopt;
  const std::uint8_t* start = buffer_.data() + consumed_;
  const std::uint32_t headerBytes = littleEndian32(start);
  const std::uint32_t pixelBytes = littleEndian32(start + 4);
  // The shortest JSON object, "{}", has 2 bytes. Both lengths are checked before waiting for the
  // body, so an absurd length fails at once instead of filling the buffer.
  if (headerBytes < 2 || headerBytes > kMaximumHeaderBytes) {
    return fail("a packet header of " + std::to_string(headerBytes) + " bytes");
  }
  if (pixelBytes > kMaximumPixelBytes) return fail("a packet of " + std::to_string(pixelBytes) + " pixel bytes");
  // Nothing is consumed yet, so the next call reads the same lengths again once more bytes are
  // there.
  if (pendingBytes() < 8 + std::size_t(headerBytes) + pixelBytes) return std::nullopt;

  FramePacketView packet;
  const auto* text = reinterpret_cast<const char*>(start + 8);
  // With exceptions turned off, broken JSON gives a discarded value, which the object check below
  // refuses as well.
  packet.header = nlohmann::json::parse(text, text + headerBytes, nullptr, false);
  if (!packet.header.is_object()) return fail("a packet header that is not a JSON object");
  const auto width = positiveMember(packet.header, "width");
  const auto height = positiveMember(packet.header, "height");
  const auto stride = positiveMember(packet.header, "stride");
  if (!width || !height || !stride) return fail("a packet header without a usable width, height and stride");
  // A 640 x 360 picture needs a stride of at least 2560, and with that stride exactly 921600 pixel
  // bytes. The product is taken in 64 bits because 65536 * 65536 would wrap to 0 in 32.
  if (*stride < *width * 4 || std::uint64_t(*stride) * std::uint64_t(*height) != pixelBytes) {
    return fail("a packet whose pixel bytes do not match its geometry");
  }
  packet.width = *width;
  packet.height = *height;
  packet.stride = *stride;
  packet.pixels = {start + 8 + headerBytes, pixelBytes};
  consumed_ += 8 + std::size_t(headerBytes) + pixelBytes;
  return packet;
}

}  // namespace orvina::frame_reader
