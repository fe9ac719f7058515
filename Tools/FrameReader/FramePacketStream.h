#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvina::frame_reader {

// One frame of the descriptor-3 channel: its JSON header and its RGBA rows (`stride` bytes each).
struct FramePacket {
  nlohmann::json header;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::vector<std::uint8_t> pixels;

  // The header's "kind" ("remote", "input"), or empty.
  std::string kind() const;
};

// The same packet with its pixels left in the stream's buffer: valid until the stream is next
// appended to. A reader that only looks at the pixels saves a copy of every frame.
struct FramePacketView {
  nlohmann::json header;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::span<const std::uint8_t> pixels;
};

// Splits the bytes of the frame channel into packets: a 32-bit little-endian header length H, a
// 32-bit little-endian pixel byte count P, H bytes of JSON header with "width", "height" and
// "stride", then P bytes of pixels. Bytes may come in chunks of any size. A packet that cannot be
// right (a header that is not such an object, a pixel count that does not match its geometry, sizes
// past the bounds) stops the stream for good: the next packet could not be found. One thread.
class FramePacketStream {
 public:
  static constexpr std::uint32_t kMaximumHeaderBytes = 16'384;
  static constexpr std::uint32_t kMaximumPixelBytes = 64u << 20;

  void append(std::span<const std::uint8_t> bytes);
  // The next whole packet; none until one is complete, or after an error.
  std::optional<FramePacket> next();
  // The same without copying the pixels (see FramePacketView).
  std::optional<FramePacketView> nextView();
  // Why the stream stopped; none while it is sound.
  const std::optional<std::string>& error() const { return error_; }
  // Bytes of a packet not yet complete (at the end of input: a cut-off packet).
  std::size_t pendingBytes() const { return buffer_.size() - consumed_; }

 private:
  std::optional<FramePacketView> fail(std::string why);

  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  std::optional<std::string> error_;
};

}  // namespace orvina::frame_reader
