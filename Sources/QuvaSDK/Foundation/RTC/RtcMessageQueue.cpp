/*
 * Runs an ordered message queue with many callers and a single sender coroutine. Callers change
 * the shared state under the lock of its waiter list; the sender wakes, works on the head task
 * without holding that lock across a wait or a send, then removes and settles it. An unkeyed
 * message carries its packets in its task, while a keyed one leaves them in a map where a newer
 * text can still replace them. Cancellation travels through the task, so a discard or a close also
 * reaches a sender that is waiting for the limiter.
 */
#include "QuvaSDK/Foundation/RTC/RtcMessageQueue.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/WaiterList.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/RTC/RtcLogTitles.h"
#include "QuvaSDK/Foundation/RTC/RateLimiter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <map>

namespace quva {

namespace asio = boost::asio;
using orvina::platform::throwCancelled;

// The queue's shared state; the sender coroutine keeps it alive until it ends.
struct RtcMessageQueue::State {
  State(orvina::platform::Executor ex, SendFunction sendFunction, FailureHandler failureHandler,
        const orvina::platform::Clock& clockRef, orvina::platform::Sleeper& sleeperRef)
      : strand(asio::make_strand(std::move(ex))),
        send(std::move(sendFunction)),
        onFailure(std::move(failureHandler)),
        clock(clockRef),
        sleeper(sleeperRef) {}

  // The id ties the entry to one task, so a sender still busy with a discarded message cannot take
  // the packets of a newer message under the same key.
  struct Pending {
    std::uint64_t taskId;
    std::vector<RtcPacket> packets;
  };

  const orvina::platform::Strand strand;
  const SendFunction send;
  const FailureHandler onFailure;
  // Clock and sleeper are held by reference and must outlive the sender coroutine, which can end
  // later than the queue object.
  const orvina::platform::Clock& clock;
  orvina::platform::Sleeper& sleeper;
  const QuvaLogger logger{"RTC"};

  // The list's mutex is the queue's lock: it guards the fields below, and the list wakes the sender.
  orvina::platform::WaiterList work;
  bool closed = false;
  std::uint64_t nextId = 1;
  std::deque<std::shared_ptr<RtcMessageTask>> tasks;  // unfinished, in enqueue order
  std::map<std::string, Pending> pending;              // keyed messages whose packets were not taken
  std::shared_ptr<RtcMessageTask> last;                // the task that the last enqueue returned

  RateLimiter limiter;  // the sender's own

  std::uint64_t uptimeNanoseconds() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
  }

  bool isClosed() const {
    auto lock = work.lock();
    return closed;
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    std::exception_ptr previousFailure;
    bool previousReportsFailure = false;
    for (;;) {
      co_await self->work.wait([&] { return self->closed || !self->tasks.empty(); });
      std::shared_ptr<RtcMessageTask> task;
      {
        auto lock = self->work.lock();
        // close() may have emptied the list since the wait ended, so this test must come before
        // front().
        if (self->closed) co_return;
        task = self->tasks.front();
      }
      // A failed message with failure reporting takes the next message down with the same error.
      std::exception_ptr failure = previousReportsFailure ? previousFailure : nullptr;
      if (!failure) failure = co_await self->sendMessage(*task);
      if (failure) failure = self->settleFailure(*task, failure);
      self->finish(task, failure);
      // The settled result is what carries over. If A reports failures and fails, B fails unsent;
      // C then fails too if B also reports, but is sent normally if B does not.
      previousFailure = failure;
      previousReportsFailure = task->reportFailure_;
    }
  }

  // Hands the failure back as a value so that run can settle it and go on to the next task.
  // Packets sent before the failure are not taken back.
  asio::awaitable<std::exception_ptr> sendMessage(RtcMessageTask& task) {
    std::exception_ptr failure;
    try {
      if (task.isCancelled()) throwCancelled();
      std::vector<RtcPacket> packets;
      if (task.key_) {
        packets = co_await takePendingPackets(task);  // not in a conditional expression: g++ 12 mishandles that
      } else {
        packets = task.packets_;
      }
      for (const auto& packet : packets) {
        co_await waitForLimiter(task, packet.size());
        // The task may have been cancelled since the limiter's own check. Recording follows the
        // send, so a packet whose send throws does not use up the rate limit.
        if (task.isCancelled()) throwCancelled();
        send(packet);
        limiter.record(uptimeNanoseconds(), packet.size());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_return failure;
  }

  // A keyed message takes its packets only after its rate-limit wait, so that a replacement that
  // arrives meanwhile is what gets sent.
  asio::awaitable<std::vector<RtcPacket>> takePendingPackets(RtcMessageTask& task) {
    for (;;) {
      if (task.isCancelled()) throwCancelled();
      std::size_t firstPacketSize;
      {
        auto lock = work.lock();
        const auto it = pending.find(*task.key_);
        if (it == pending.end() || it->second.taskId != task.id_) throwCancelled();
        // front() relies on enqueue refusing empty packet lists.
        firstPacketSize = it->second.packets.front().size();
      }
      co_await waitForLimiter(task, firstPacketSize);
      auto lock = work.lock();
      if (closed) throwCancelled();
      const auto it = pending.find(*task.key_);
      if (it == pending.end() || it->second.taskId != task.id_) throwCancelled();
      // The wait covered only the earlier size: after waiting for 200 bytes, a 500-byte
      // replacement needs another round, while one of 200 or less can go.
      if (it->second.packets.front().size() > firstPacketSize) continue;  // replaced by a larger text
      auto packets = std::move(it->second.packets);
      // With the entry gone, a discard no longer finds this message and a new text under the key
      // becomes a message of its own.
      pending.erase(it);
      co_return packets;
    }
  }

  asio::awaitable<void> waitForLimiter(RtcMessageTask& task, std::size_t byteCount) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (task.isCancelled()) throwCancelled();
      const auto delay = limiter.delayBefore(byteCount, uptimeNanoseconds());
      if (!delay) co_return;
      // Whichever ends first stops the other, so a cancelled task does not sit out the delay. The
      // loop then checks cancellation and asks the limiter again.
      co_await (sleeper.sleepFor(*delay) || task.cancelled_.wait());
    }
  }

  // Returns none when the failure counts as success (a discarded keyed message), else the failure,
  // after reporting or logging it while the queue is open and the message was not cancelled.
  std::exception_ptr settleFailure(const RtcMessageTask& task, std::exception_ptr failure) {
    // Inherited failures pass through here too: when A and B both report, one send error reaches
    // onFailure twice.
    const bool cancelled = task.isCancelled();
    const bool queueClosed = isClosed();
    if (cancelled && task.key_ && !queueClosed) return nullptr;
    if (!cancelled && !queueClosed) {
      if (task.reportFailure_) {
        onFailure(QuvaError::from(failure));
      } else {
        logger.write(
            QuvaLogger::Level::warning,
            [&] {
              return LogRecord(std::string(rtc_log::kSendConfigurationFailed))
                  .bare(ErrorMessageFormatter::format(failure))
                  .text();
            },
            QuvaLoggerOption::business);
      }
    }
    return failure;
  }

  // Removes the task before settling it, so a woken waiter finds its place in the queue free.
  // Settling happens outside the lock, so the work it wakes can enter the queue again.
  void finish(const std::shared_ptr<RtcMessageTask>& task, const std::exception_ptr& failure) {
    {
      auto lock = work.lock();
      std::erase(tasks, task);
      if (task->key_) {
        const auto it = pending.find(*task->key_);
        // A keyed message that failed before taking its packets, for instance by inheriting an
        // error, still has its entry here.
        if (it != pending.end() && it->second.taskId == task->id_) pending.erase(it);
      }
    }
    if (failure) {
      task->done_.fail(failure);
    } else {
      task->done_.set(true);
    }
  }
};

RtcMessageQueue::RtcMessageQueue(orvina::platform::Executor executor, SendFunction send, FailureHandler onFailure,
                                 const orvina::platform::Clock& clock, orvina::platform::Sleeper& sleeper)
    : state_(std::make_shared<State>(std::move(executor), std::move(send), std::move(onFailure), clock, sleeper)) {
  // The coroutine receives the shared state and not the queue itself, so the queue can be
  // destroyed without waiting for it.
  sender_ = orvina::platform::Task<void>::spawn(state_->strand, State::run(state_));
}

RtcMessageQueue::~RtcMessageQueue() { close(); }

std::shared_ptr<RtcMessageTask> RtcMessageQueue::enqueue(std::vector<RtcPacket> packets, bool reportFailure,
                                                         std::optional<std::string> key) {
  // Empty packets are refused before the lock is taken, so a bad call leaves a pending message
  // with the same key unchanged.
  if (packets.empty() || std::any_of(packets.begin(), packets.end(), [](const auto& p) { return p.empty(); })) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, "RTC room message must contain at least one packet");
  }
  auto lock = state_->work.lock();
  if (state_->closed) throwCancelled();
  if (key) {
    const auto it = state_->pending.find(*key);
    if (it != state_->pending.end()) {
      const auto owner = std::find_if(state_->tasks.begin(), state_->tasks.end(),
                                      [&](const auto& task) { return task->id_ == it->second.taskId; });
      if (owner != state_->tasks.end()) {
        // A replacement changes only the text: the message keeps its place, and the last task stays
        // the last one enqueued, so awaiting it still covers every message before it.
        it->second.packets = std::move(packets);
        // The caller shares the existing task, which keeps its own failure reporting setting; the
        // new argument has no effect here.
        return *owner;
      }
    }
  }
  // Comes after the replacement branch, so a pending keyed text can still be updated with 64
  // messages unfinished. The message being sent counts, as it stays listed until finish.
  if (state_->tasks.size() >= kMaxUnfinishedMessages) {
    throw QuvaError(QuvaErrorCode::rtcError, "RTC room message queue is full");
  }
  auto task = std::shared_ptr<RtcMessageTask>(new RtcMessageTask(state_->nextId++, key, reportFailure));
  if (key) {
    state_->pending.insert_or_assign(*key, State::Pending{task->id_, std::move(packets)});
  } else {
    task->packets_ = std::move(packets);
  }
  state_->tasks.push_back(task);
  state_->last = task;
  state_->work.releaseAll(lock);
  return task;
}

void RtcMessageQueue::discardPendingMessages(const std::optional<std::string>& key) {
  std::vector<std::shared_ptr<RtcMessageTask>> discarded;
  {
    auto lock = state_->work.lock();
    for (auto it = state_->pending.begin(); it != state_->pending.end();) {
      if (key && it->first != *key) {
        ++it;
        continue;
      }
      for (const auto& task : state_->tasks) {
        if (task->id_ == it->second.taskId) discarded.push_back(task);
      }
      it = state_->pending.erase(it);
    }
  }
  // Cancelling wakes the sender, which needs the lock to go on, so it waits until the lock is
  // released.
  for (const auto& task : discarded) task->cancel();
}

void RtcMessageQueue::close() {
  std::deque<std::shared_ptr<RtcMessageTask>> cancelled;
  {
    auto lock = state_->work.lock();
    // A second call does nothing, so the destructor may follow an explicit close().
    if (state_->closed) return;
    state_->closed = true;
    // Moving the tasks out under the lock lets them be settled after it is released. `last` is
    // kept, so lastTask() still returns a task after closing.
    cancelled.swap(state_->tasks);
    state_->pending.clear();
    state_->work.releaseAll(lock);
  }
  // Throwing and catching gives waiters the same cancellation error that throwCancelled raises
  // elsewhere.
  std::exception_ptr cancellation;
  try {
    throwCancelled();
  } catch (...) {
    cancellation = std::current_exception();
  }
  for (const auto& task : cancelled) {
    task->cancel();
    task->done_.fail(cancellation);
  }
  sender_.cancel();
}

std::shared_ptr<RtcMessageTask> RtcMessageQueue::lastTask() const {
  auto lock = state_->work.lock();
  return state_->last;
}

asio::awaitable<void> RtcMessageQueue::waitForCompletion(std::shared_ptr<RtcMessageTask> task) {
  // Nothing is awaited without a task, so the caller's cancellation has to be checked by hand.
  if (!task) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throwCancelled();
    co_return;
  }
  // The coroutine owns its task pointer, so the wait does not depend on the queue staying alive.
  co_await task->done_.wait();
}

}  // namespace quva
