#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>

namespace orvina::relay {

// The commands handed to the bridge and not yet run, counted in commands and in the bytes of their
// lines, so that a host cannot pile up more than the limits while the bridge is busy (a slow daemon
// holds a command up for seconds). Full once either limit is reached; `roomReturned` is called, on
// the thread that finished a command, when it stops being full.
//
// Thread-safe: the reader adds, the bridge's strand finishes.
class CommandBacklog {
 public:
  struct Limits {
    std::size_t commands = 1024;
    std::size_t bytes = 4 * 1024 * 1024;
  };

  CommandBacklog(Limits limits, std::function<void()> roomReturned)
      : limits_(limits), roomReturned_(std::move(roomReturned)) {}

  bool hasRoom() const;
  void added(std::size_t bytes);
  void finished(std::size_t bytes);

 private:
  bool roomLocked() const { return commands_ < limits_.commands && bytes_ < limits_.bytes; }

  Limits limits_;
  std::function<void()> roomReturned_;
  mutable std::mutex mutex_;
  std::size_t commands_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace orvina::relay
