#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvina::platform {

// One thread that runs codec jobs in submission order. Thread-safe: submit() is called from the
// codec's owner while the thread runs jobs, so a mutex guards the job list. Bounded: submit()
// refuses once `maximumQueued` jobs wait. Destruction drops the jobs not started, waits for the
// running one and joins the thread.
class CodecWorker {
 public:
  explicit CodecWorker(std::size_t maximumQueued);
  ~CodecWorker();
  CodecWorker(const CodecWorker&) = delete;
  CodecWorker& operator=(const CodecWorker&) = delete;

  bool submit(std::function<void()> job);

 private:
  void run();

  const std::size_t maximumQueued_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvina::platform
