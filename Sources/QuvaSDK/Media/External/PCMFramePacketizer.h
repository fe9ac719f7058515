#pragma once

#include "QuvaSDK/Foundation/Media/VideoFrame.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quva {

// Cuts a timeline of 16-bit samples into packets of exactly 480 samples (960 bytes). Samples are
// placed by their timeline position: a gap is filled with silence and samples before the write
// cursor are skipped. A value type, owned by one user; not thread-safe.
class PCMFramePacketizer {
 public:
  struct Packet {
    ByteBuffer data;             // 960 bytes
    std::int64_t sampleOffset;  // timeline position of its first sample
  };

  // `totalSamples` limits the timeline; samples at or beyond it are discarded. None: unlimited.
  explicit PCMFramePacketizer(std::optional<std::int64_t> totalSamples = std::nullopt)
      : totalSamples_(totalSamples) {}

  // Bytes of native-order 16-bit samples whose first sample lies at `position`; a trailing odd byte
  // is ignored.
  void append(std::span<const std::uint8_t> bytes, std::int64_t position);
  // The next whole packet, or none while fewer than 480 samples wait.
  std::optional<Packet> nextFrame();

 private:
  struct Segment {
    std::optional<std::vector<std::uint8_t>> data;  // none: silence
    std::int64_t sampleCount = 0;
    std::int64_t consumedSamples = 0;
  };

  std::optional<std::int64_t> totalSamples_;
  std::vector<Segment> segments_;
  std::size_t segmentIndex_ = 0;
  std::int64_t timelineWriteCursor_ = 0;
  std::int64_t outputCursor_ = 0;
};

}  // namespace quva
