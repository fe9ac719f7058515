#pragma once

#include "Platform/Async/WaiterList.h"
#include "Platform/Json/JsonText.h"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

namespace orvina::video {

// The hand-off of command objects from the stdin reader's thread to the main thread. Thread-safe
// (the waiter list's mutex guards the queue and the count): push() and finish() on the reader's
// thread, next() on the main thread, holds given back on any thread.
//
// Bounded twice, and nothing is ever dropped: at most kMaxPendingCommands commands wait to be
// taken, and the lines of the commands the program holds (waiting, or taken and not yet answered)
// add up to at most kMaxHeldBytes. A push beyond either bound waits, so that a host that sends faster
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

  // Blocks while kMaxPendingCommands commands wait to be taken, or while `bytes` more would pass
  // kMaxHeldBytes (a command is always let in while nothing else is held).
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

  platform::WaiterList waiters_;
  std::condition_variable room_;  // a command was taken or a hold given back: a blocked push() may go on
  std::deque<Waiting> queue_;
  std::size_t held_ = 0;
  bool finished_ = false;
};

}  // namespace orvina::video
