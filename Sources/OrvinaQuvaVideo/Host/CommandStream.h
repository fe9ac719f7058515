#pragma once

#include "Platform/Async/WaiterList.h"
#include "Platform/Json/JsonText.h"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <optional>

namespace orvina::video {

// The hand-off of command objects from the stdin reader's thread to the main thread. Thread-safe
// (the waiter list's mutex guards the queue): push() and finish() on the reader's thread, next() on
// the main thread. The queue holds only parsed commands the main loop has not taken yet, at most
// kMaxPendingCommands: a host that sends faster than the program answers (or stops reading the
// answers, which stalls the main thread's writes) is pushed back through the pipe, and nothing is
// dropped.
class CommandStream {
 public:
  static constexpr std::size_t kMaxPendingCommands = 64;

  // Blocks while kMaxPendingCommands commands wait to be taken.
  void push(json::Json command);
  // No further commands: next() returns none once the queue is empty.
  void finish();

  // The next command in arrival order, or none at the end. The waiter resumes by a post.
  boost::asio::awaitable<std::optional<json::Json>> next();

 private:
  platform::WaiterList waiters_;
  std::condition_variable taken_;  // a command was taken: a blocked push() may go on
  std::deque<json::Json> queue_;
  bool finished_ = false;
};

}  // namespace orvina::video
