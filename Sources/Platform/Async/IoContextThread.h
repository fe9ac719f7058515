#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace orvina::platform {

// An io_context run by one thread of its own: a serial queue for work that must never wait for the
// main thread (or hold it up). Its executor is an io_context's, so strands and hand-offs made on it
// keep their allocation-free paths. executor() is thread-safe. Destruction stops the context, joins
// the thread and then drops the handlers that did not run; it must not happen on that thread.
class IoContextThread {
 public:
  IoContextThread();
  ~IoContextThread();
  IoContextThread(const IoContextThread&) = delete;
  IoContextThread& operator=(const IoContextThread&) = delete;

  Executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace orvina::platform
