#include "OrvinaQuvaVideo/Host/CommandStream.h"

namespace orvina::video {

void CommandStream::push(json::Json command) {
  auto lock = waiters_.lock();
  taken_.wait(lock, [this] { return queue_.size() < kMaxPendingCommands; });
  queue_.push_back(std::move(command));
  waiters_.releaseAll(lock);
}

void CommandStream::finish() {
  auto lock = waiters_.lock();
  finished_ = true;
  waiters_.releaseAll(lock);
}

boost::asio::awaitable<std::optional<json::Json>> CommandStream::next() {
  co_await waiters_.wait([this] { return !queue_.empty() || finished_; });
  auto lock = waiters_.lock();
  if (queue_.empty()) co_return std::nullopt;
  json::Json command = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  taken_.notify_one();
  co_return command;
}

}  // namespace orvina::video
