#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// The outcome of one enqueued room message. Thread-safe. Several callers may hold the same task when
// a keyed message was replaced before it was sent.
class RtcMessageTask {
 public:
  bool isFinished() const { return done_.isSettled(); }

 private:
  friend class RtcMessageQueue;
  RtcMessageTask(std::uint64_t id, std::optional<std::string> key, bool reportFailure)
      : id_(id), key_(std::move(key)), reportFailure_(reportFailure) {}

  bool isCancelled() const { return cancelled_.isSettled(); }
  void cancel() { cancelled_.set(true); }

  const std::uint64_t id_;
  const std::optional<std::string> key_;
  const bool reportFailure_;
  std::vector<RtcPacket> packets_;  // an unkeyed message's own packets
  orvina::platform::OneShot<bool> done_;
  orvina::platform::OneShot<bool> cancelled_;
};

// Sends the packets of room messages strictly one message after another, within the data stream's
// rate limit (58 packets, 29000 bytes per rolling second).
//
// How it works: enqueue() appends a task to an ordered list; one sender coroutine on the queue's
// strand takes the list's head, waits for the limiter and hands each packet to `send`. A keyed
// message that has not been taken yet is replaced in place by a newer one with the same key; its
// packets are taken as late as possible, after the rate-limit wait. When a message with failure
// reporting fails, the message after it fails with the same error. Failures go to `onFailure` or,
// for messages without failure reporting, to the log.
//
// Thread-safe: enqueue, discard and close may be called from any thread. `send` and `onFailure` run
// on the queue's strand and never under the queue's lock. close() may run on any thread and does
// not wait: a `send` or `onFailure` call already past its checks on the strand may still finish
// after it returns, so the owner's callbacks check their own liveness (the room does, under its
// platform lock). No later packet is sent and no later failure reported; tasks end with the
// cancellation error.
class RtcMessageQueue {
 public:
  using SendFunction = std::function<void(const RtcPacket&)>;  // throws on failure
  using FailureHandler = std::function<void(const QuvaError&)>;

  static constexpr std::size_t kMaxUnfinishedMessages = 64;

  RtcMessageQueue(orvina::platform::Executor executor, SendFunction send, FailureHandler onFailure,
                  const orvina::platform::Clock& clock, orvina::platform::Sleeper& sleeper);
  ~RtcMessageQueue();
  RtcMessageQueue(const RtcMessageQueue&) = delete;
  RtcMessageQueue& operator=(const RtcMessageQueue&) = delete;

  // Throws the cancellation error on a closed queue, QuvaError "RTC_ERROR" "RTC room message queue
  // is full" when 64 messages are unfinished, "INVALID_CONFIGURATION" for a message without packets.
  std::shared_ptr<RtcMessageTask> enqueue(std::vector<RtcPacket> packets, bool reportFailure,
                                          std::optional<std::string> key = std::nullopt);

  // Drops keyed messages whose packets were not taken yet (those of `key`, or all); their tasks end
  // successfully without sending. Unkeyed messages are never discarded.
  void discardPendingMessages(const std::optional<std::string>& key = std::nullopt);

  void close();

  // The task of the message that was enqueued last as a message of its own (a replacement of a
  // pending keyed message does not change it), or none before the first enqueue.
  std::shared_ptr<RtcMessageTask> lastTask() const;

  // Ends when the task ends (rethrowing its failure), or at once with the cancellation error when
  // the caller is cancelled; the message itself goes on. Without a task it returns at once.
  static boost::asio::awaitable<void> waitForCompletion(std::shared_ptr<RtcMessageTask> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
  orvina::platform::Task<void> sender_;
};

}  // namespace quva
