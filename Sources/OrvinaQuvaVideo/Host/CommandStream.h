#pragma once

#include "Platform/Async/WaiterList.h"
#include "Platform/Json/JsonText.h"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <optional>

namespace orvina::video {

// The hand-off of command objects from the stdin reader's thread to the main thread. Thread-safe
// (the waiter list's mutex guards the queue): push() and finish() on the reader's thread, next() on
// the main thread. The queue holds only parsed commands the main loop has not taken yet.
class CommandStream {
 public:
  void push(json::Json command);
  // No further commands: next() returns none once the queue is empty.
  void finish();

  // The next command in arrival order, or none at the end. The waiter resumes by a post.
  boost::asio::awaitable<std::optional<json::Json>> next();

 private:
  platform::WaiterList waiters_;
  std::deque<json::Json> queue_;
  bool finished_ = false;
};

}  // namespace orvina::video
