#include "QuvaEmulator/UserFrameRecord.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orvina::emulator {

namespace {

// Whether each component of the plane's samples (Cb and Cr of NV12's interleaved plane, say) lies
// within kPlainTolerance of itself everywhere.
bool planeIsFlat(const platform::PlaneView& plane) {
  if (plane.width <= 0 || plane.height <= 0) return true;
  for (std::int32_t component = 0; component < plane.bytesPerSample; ++component) {
    // Ends at the first sample out of range, which settles a camera picture within a few samples:
    // the scan runs on the bot's receiving thread for every frame, so it does no more than it must.
    const int first = plane.data[component];
    int seenLow = first;
    int seenHigh = first;
    for (std::int32_t row = 0; row < plane.height; ++row) {
      const std::uint8_t* line = plane.data + row * plane.bytesPerRow + component;
      const std::uint8_t* end = line + std::int64_t(plane.width) * plane.bytesPerSample;
      for (; line < end; line += plane.bytesPerSample) {
        const int sample = *line;
        if (sample < seenLow) {
          if (seenHigh - sample > kPlainTolerance) return false;
          seenLow = sample;
        } else if (sample > seenHigh) {
          if (sample - seenLow > kPlainTolerance) return false;
          seenHigh = sample;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool isPlainColour(const platform::PixelBuffer& picture) {
  for (int index = 0; index < picture.planeCount(); ++index) {
    if (!planeIsFlat(picture.plane(index))) return false;
  }
  return true;
}

void UserFrameRecord::add(Entry entry) {
  std::lock_guard guard(lock_);
  if (entries_.size() >= kMaxEntries) {
    entries_.pop_front();
    ++dropped_;
  }
  entries_.push_back(entry);
}

std::vector<UserFrameRecord::Entry> UserFrameRecord::entries() const {
  std::lock_guard guard(lock_);
  return {entries_.begin(), entries_.end()};
}

nlohmann::json UserFrameRecord::toJson() const {
  std::lock_guard guard(lock_);
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& entry : entries_) {
    frames.push_back({{"atMs", entry.atMs}, {"width", entry.width}, {"height", entry.height}, {"plain", entry.plain},
                      {"sentMs", entry.sentMs}});
  }
  return {{"frames", std::move(frames)}, {"dropped", dropped_}};
}

}  // namespace orvina::emulator
