/*
 * Passes jobs to a single thread through a mutex-guarded deque; a condition variable wakes the
 * thread and a flag ends it.
 */
#include "Platform/Codec/CodecWorker.h"

namespace orvina::platform {

CodecWorker::CodecWorker(std::size_t maximumQueued) : maximumQueued_(maximumQueued), thread_([this] { run(); }) {}

CodecWorker::~CodecWorker() {
  // Outlives the guarded block, so the dropped jobs and their captures are destroyed without the
  // mutex held.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  thread_.join();
}

bool CodecWorker::submit(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    // The running job has already left the deque: with a limit of 16, 16 more can wait behind it.
    if (stopping_ || jobs_.size() >= maximumQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void CodecWorker::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace orvina::platform
