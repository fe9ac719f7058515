#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvina::emulator {

// Every request the emulated service answered on its REST API and its object store, in arrival
// order: method, path (without its query), the status answered (none when the connection was reset
// or left stalled), the wall-clock time in milliseconds and the session the call belongs to (named
// in its path, or created by it). No headers, bodies or queries: nothing secret is kept. Written on
// the HTTPS server's thread, read by tests and the control endpoint: a small type crossing threads,
// with a mutex. Bounded: past kMaxEntries, calls are only counted.
class RestCallRecord {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  struct Entry {
    std::string method;
    std::string path;
    std::optional<int> status;
    std::int64_t atMs = 0;
    std::optional<std::string> sessionId;
  };

  void add(Entry entry);
  std::vector<Entry> entries() const;
  // {"calls": [{"method", "path", "status", "atMs", "sessionId"}...], "dropped": n}; "status" is null
  // for a call left unanswered, "sessionId" absent for one outside any session. With `sessionId`,
  // only that session's calls (and "dropped" counts every call left out for the bound).
  nlohmann::json toJson(const std::optional<std::string>& sessionId = std::nullopt) const;
  bool mentions(const std::string& sessionId) const;

 private:
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvina::emulator
