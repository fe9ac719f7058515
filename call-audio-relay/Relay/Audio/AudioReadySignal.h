#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstdint>

namespace orvina::relay {

// Wakes the capture's reader when captured audio is ready, straight from the realtime IO threads,
// so that chunks leave as soon as they are whole instead of on a polling timer.
//
// How it works: each ring that feeds the reader is a source with its own bit. A source is ready when
// its ring holds a whole next chunk. The reader is woken once all sources are ready, since the
// streams of one call run in the same graph cycle, and one wake-up then drains them all; a source
// that holds a second chunk as well wakes the reader on its own, so a stream that stopped delivering
// (a paused far end) cannot hold the other back by more than a chunk. The wake-up is an eventfd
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

  // A new source's number (at most 32 sources).
  unsigned addSource();

  // Realtime thread: `source` holds a whole chunk; `overdue` when it holds a second one too.
  void sourceReady(unsigned source, bool overdue) noexcept;

  // Waits until woken; ends with the cancellation error when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait();
  // Takes the wake-up before the rings are read, so that audio arriving meanwhile wakes again.
  void take();

 private:
  int eventFd_ = -1;
  boost::asio::posix::stream_descriptor descriptor_;
  std::atomic<std::uint32_t> sources_{0};
  std::atomic<std::uint32_t> ready_{0};
  std::atomic<bool> woken_{false};
};

}  // namespace orvina::relay
