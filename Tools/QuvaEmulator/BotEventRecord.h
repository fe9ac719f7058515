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
// the size of the frames the bot then generates) and the user's leave. No prompts, paths or URLs.
// Kept by the emulator for a while after the session closes, so a test can read it afterwards.
// Written on the bot's engine threads, read by the HTTPS server's: a small type crossing threads,
// with a mutex.
//
// Bounded in bytes whatever the user sends: of a name, task id or rule longer than kMaxTextBytes
// only the start is kept and the entry says how many bytes were cut; past kMaxEntries entries, or
// kMaxBytes of kept text (each entry costing kEntryBytes besides), entries are only counted.
class BotEventRecord {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxTextBytes = 256;
  static constexpr std::size_t kEntryBytes = 64;
  static constexpr std::size_t kMaxBytes = 1u << 20;

  struct Entry {
    std::string kind;  // "event" or "leave"
    std::string event;
    std::optional<std::string> uid;
    std::size_t packets = 0;
    std::optional<std::string> violation;
    std::optional<std::pair<std::int32_t, std::int32_t>> targetSize;  // width, height
    // Bytes cut from the end of `event`, `uid` and `violation`.
    std::size_t eventCut = 0;
    std::size_t uidCut = 0;
    std::size_t violationCut = 0;
  };

  void addEvent(std::string_view event, std::optional<std::string_view> uid, std::size_t packets,
                std::optional<std::string_view> violation,
                std::optional<std::pair<std::int32_t, std::int32_t>> targetSize = std::nullopt);
  void addLeave();

  std::vector<Entry> entries() const;
  // {"entries": [{"kind", "event", "uid", "packets", "violation", "targetSize": [w, h],
  // "cut": {"event", "uid", "violation"}}...], "dropped": n}; absent members, and cuts of nothing,
  // are left out.
  nlohmann::json toJson() const;

 private:
  void add(Entry entry);

  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvina::emulator
