#pragma once

#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvina::emulator {

// Whether a picture is one plain colour: in every plane, each component of every sample within
// kPlainTolerance of the others (a flat picture that went through a lossy codec stays plain). Pure
// function, any thread.
bool isPlainColour(const platform::PixelBuffer& picture);
inline constexpr int kPlainTolerance = 6;

// Each frame of the user that reached a session's bot: when it arrived (wall-clock milliseconds),
// its size and whether it was one plain colour, so that a test tells a camera frame from a privacy
// or background frame. Written on the bot's engine thread, read by tests and the control endpoint:
// a small type crossing threads, with a mutex. Bounded: keeps the latest kMaxEntries frames and
// counts the older ones it let go.
class UserFrameRecord {
 public:
  static constexpr std::size_t kMaxEntries = 8192;

  struct Entry {
    std::int64_t atMs = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool plain = false;
    // The sender's presentation time in milliseconds of its own clock: the video program stamps the
    // time it handed the frame over (its steady clock), so a test tells when a frame left it.
    std::int64_t sentMs = 0;
  };

  void add(Entry entry);
  std::vector<Entry> entries() const;
  // {"frames": [{"atMs", "width", "height", "plain", "sentMs"}...], "dropped": n}.
  nlohmann::json toJson() const;

 private:
  mutable std::mutex lock_;
  std::deque<Entry> entries_;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvina::emulator
