#pragma once

#include "Platform/Async/WaiterList.h"
#include "Platform/Json/JsonText.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

namespace orvina::video {

// The hand-off of command objects from the stdin reader's thread to the main thread. Thread-safe
// (the waiter list's mutex guards the queue and the count): hasRoom(), push() and finish() on the
// reader's thread, next() on the main thread, holds given back on any thread.
//
// Bounded twice, and nothing is ever dropped: at most kMaxPendingCommands commands wait to be
// taken, and the lines of the commands the program holds (waiting, or taken and not yet answered)
// add up to at most kMaxHeldBytes. The reader pushes only while hasRoom() says so and otherwise
// holds its commands (and reads no more) until `roomReturned`, so that a host that sends faster
// than the program answers is pushed back through its pipe.
class CommandStream {
 public:
  static constexpr std::size_t kMaxPendingCommands = 64;
  // Room for a running start and a reference, each of the longest line, and one more line.
  static constexpr std::size_t kMaxHeldBytes = 32 * 1024 * 1024;

  // A taken command's share of the byte bound, given back when the hold is destroyed (on any
  // thread). The stream must outlive every hold.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class CommandStream;
    Hold(CommandStream* stream, std::size_t bytes) : stream_(stream), bytes_(bytes) {}
    void release();
    CommandStream* stream_ = nullptr;
    std::size_t bytes_ = 0;
  };

  struct Command {
    json::Json object;
    Hold hold;  // kept while the command runs
  };

  // `roomReturned` is called, on the thread that took a command or gave a hold back, whenever room
  // may have returned.
  explicit CommandStream(std::function<void()> roomReturned = {}) : roomReturned_(std::move(roomReturned)) {}

  // Whether a command of `bytes` may be pushed now: fewer than kMaxPendingCommands wait, and the
  // held bytes stay within kMaxHeldBytes (a command is always let in while nothing else is held).
  bool hasRoom(std::size_t bytes) const;
  // Queues a command; the caller has asked hasRoom() first.
  void push(json::Json command, std::size_t bytes);
  // No further commands: next() returns none once the queue is empty.
  void finish();

  // The next command in arrival order, or none at the end. The waiter resumes by a post.
  boost::asio::awaitable<std::optional<Command>> next();

  // Bytes of the lines of the commands waiting or held.
  std::size_t heldBytes() const;

 private:
  struct Waiting {
    json::Json object;
    std::size_t bytes;
  };
  void give(std::size_t bytes);
  void ringRoom() const {
    if (roomReturned_) roomReturned_();
  }

  const std::function<void()> roomReturned_;
  platform::WaiterList waiters_;
  std::deque<Waiting> queue_;
  std::size_t held_ = 0;
  bool finished_ = false;
};

}  // namespace orvina::video
