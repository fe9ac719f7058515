#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvina::emulator {

// What a session's bot received, in order: each room event of the user (its name, its task id,
// how many packets carried it, the schema rule it broke, and for a "start" or "change_target_size"
// the size of the frames the bot then generates) and the user's leave. No prompts, paths or URLs. Kept by the emulator after the session closes, so a test can read it afterwards. Written on
// the bot's engine threads, read by the HTTPS server's: a small type crossing threads, with a
// mutex. Bounded: past kMaxEntries, entries are only counted.
class BotEventRecord {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  struct Entry {
    std::string kind;  // "event" or "leave"
    std::string event;
    std::optional<std::string> uid;
    std::size_t packets = 0;
    std::optional<std::string> violation;
    std::optional<std::pair<std::int32_t, std::int32_t>> targetSize;  // width, height
  };

  void addEvent(std::string event, std::optional<std::string> uid, std::size_t packets,
                std::optional<std::string> violation,
                std::optional<std::pair<std::int32_t, std::int32_t>> targetSize = std::nullopt);
  void addLeave();

  std::vector<Entry> entries() const;
  // {"entries": [{"kind", "event", "uid", "packets", "violation", "targetSize": [w, h]}...],
  // "dropped": n}; absent members are left out.
  nlohmann::json toJson() const;

 private:
  void add(Entry entry);

  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvina::emulator
