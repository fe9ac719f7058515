/*
 * Queues commands under the waiter list's mutex and counts their bytes. push() adds to both the
 * queue and the count; next() takes from the queue only and passes the bytes on in a Hold, whose
 * release gives them back. finish() lets a waiting next() end once the queue is empty.
 */
#include "OrvinaQuvaVideo/Host/CommandStream.h"

#include <utility>

namespace orvina::video {

CommandStream::Hold::Hold(Hold&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

CommandStream::Hold& CommandStream::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Its own share goes back first, or those bytes would stay counted for good.
    release();
    stream_ = std::exchange(other.stream_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

CommandStream::Hold::~Hold() { release(); }

void CommandStream::Hold::release() {
  if (stream_) stream_->give(bytes_);
  stream_ = nullptr;
  bytes_ = 0;
}

bool CommandStream::hasRoom(std::size_t bytes) const {
  auto lock = waiters_.lock();
  // With nothing held, even 40 MiB gets in; with 20 MiB held, 13 MiB does not, as 33 exceeds 32.
  return queue_.size() < kMaxPendingCommands && (held_ == 0 || held_ + bytes <= kMaxHeldBytes);
}

void CommandStream::push(json::Json command, std::size_t bytes) {
  auto lock = waiters_.lock();
  held_ += bytes;
  queue_.push_back({std::move(command), bytes});
  waiters_.releaseAll(lock);
}

void CommandStream::finish() {
  auto lock = waiters_.lock();
  finished_ = true;
  waiters_.releaseAll(lock);
}

boost::asio::awaitable<std::optional<CommandStream::Command>> CommandStream::next() {
  co_await waiters_.wait([this] { return !queue_.empty() || finished_; });
  auto lock = waiters_.lock();
  if (queue_.empty()) co_return std::nullopt;
  Waiting taken = std::move(queue_.front());
  queue_.pop_front();
  // Unlocked before the callback, which needs this mutex if it asks hasRoom().
  lock.unlock();
  ringRoom();
  co_return Command{std::move(taken.object), Hold(this, taken.bytes)};
}

std::size_t CommandStream::heldBytes() const {
  auto lock = waiters_.lock();
  return held_;
}

void CommandStream::give(std::size_t bytes) {
  {
    auto lock = waiters_.lock();
    held_ -= bytes;
  }
  ringRoom();
}

}  // namespace orvina::video
