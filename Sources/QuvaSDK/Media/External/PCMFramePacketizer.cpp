/*
 * Queues segments of data or silence between two cursors on one timeline: append() adds at
 * timelineWriteCursor_ and nextFrame() takes 480 samples at outputCursor_. The queue holds exactly
 * the samples between the cursors, so packets follow one another without holes. A remainder
 * shorter than a packet stays queued.
 */
#include "QuvaSDK/Media/External/PCMFramePacketizer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quva {

void PCMFramePacketizer::append(std::span<const std::uint8_t> bytes, std::int64_t position) {
  const std::int64_t limit = totalSamples_.value_or(std::numeric_limits<std::int64_t>::max());
  if (bytes.empty() || timelineWriteCursor_ >= limit) return;
  const std::int64_t start = std::max<std::int64_t>(position, 0);
  // Silence is stored as a count without bytes, so a long gap costs no memory. With the cursor at
  // 480 and a start of 600, 120 silent samples are queued.
  if (timelineWriteCursor_ < start) {
    const std::int64_t silenceEnd = std::min(start, limit);
    segments_.push_back({std::nullopt, silenceEnd - timelineWriteCursor_, 0});
    timelineWriteCursor_ = silenceEnd;
  }
  const std::int64_t available = std::int64_t(bytes.size() / 2);
  // With the cursor at 480, 300 samples at position 400 overlap by 80, so 220 are kept, from byte
  // 160 on.
  const std::int64_t overlap = std::max<std::int64_t>(timelineWriteCursor_ - start, 0);
  const std::int64_t count = std::min(available - std::min(overlap, available), limit - timelineWriteCursor_);
  if (count <= 0) return;
  const auto* first = bytes.data() + overlap * 2;
  segments_.push_back({std::vector<std::uint8_t>(first, first + count * 2), count, 0});
  timelineWriteCursor_ += count;
}

std::optional<PCMFramePacketizer::Packet> PCMFramePacketizer::nextFrame() {
  constexpr std::int64_t kSamples = AudioFrame::kSamplesPerFrame;
  if (timelineWriteCursor_ - outputCursor_ < kSamples) return std::nullopt;
  // Zeroed up front, so a silent segment needs no copying.
  std::vector<std::uint8_t> packet(std::size_t(AudioFrame::kByteCount), 0);
  std::int64_t filled = 0;
  while (filled < kSamples && segmentIndex_ < segments_.size()) {
    auto& segment = segments_[segmentIndex_];
    const std::int64_t take = std::min(kSamples - filled, segment.sampleCount - segment.consumedSamples);
    if (segment.data) {
      std::memcpy(packet.data() + filled * 2, segment.data->data() + segment.consumedSamples * 2,
                  std::size_t(take * 2));
    }
    segment.consumedSamples += take;
    filled += take;
    if (segment.consumedSamples == segment.sampleCount) ++segmentIndex_;
  }
  const std::int64_t offset = outputCursor_;
  outputCursor_ += kSamples;
  // A partly used segment stays in front and keeps its consumedSamples for the next packet.
  segments_.erase(segments_.begin(), segments_.begin() + std::ptrdiff_t(segmentIndex_));
  segmentIndex_ = 0;
  return Packet{ByteBuffer(std::move(packet)), offset};
}

}  // namespace quva
