#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>

namespace orvina::relay {

// Wakes the capture's reader when captured audio is ready, straight from the realtime IO threads,
// so that chunks leave as soon as they are whole instead of on a polling timer.
//
// How it works: a ring that feeds the reader is ready when it holds a whole next chunk. A leading
// ring (the far end, whose delay matters) wakes the reader as soon as it is ready; the others ride
// along, since the streams of one call mostly run in the same graph cycle and one wake-up then
// drains them all. A following ring wakes the reader on its own only when it is found ready in a
// second cycle without the reader having run in between, so a leading stream that stopped
// delivering (a paused far end) holds it back by one cycle at most. The wake-up is an eventfd
// written at most once until the reader takes it.
//
// sourceReady() is the realtime side: it never waits, allocates or throws. Everything else runs on
// the reader's executor, which owns the descriptor. Shared by the rings that signal it and the
// reader's loop.
class AudioReadySignal {
 public:
  explicit AudioReadySignal(const platform::Executor& executor);
  ~AudioReadySignal();
  AudioReadySignal(const AudioReadySignal&) = delete;
  AudioReadySignal& operator=(const AudioReadySignal&) = delete;

  // Realtime thread, once per cycle of a ring that holds a whole chunk.
  void sourceReady(bool leading) noexcept;

  // Waits until woken; ends with the cancellation error when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait();
  // Takes the wake-up before the rings are read, so that audio arriving meanwhile wakes again.
  void take();

 private:
  int eventFd_ = -1;
  boost::asio::posix::stream_descriptor descriptor_;
  std::atomic<bool> woken_{false};
  // A following ring was found ready since the reader last took a wake-up.
  std::atomic<bool> followerWaiting_{false};
};

}  // namespace orvina::relay
