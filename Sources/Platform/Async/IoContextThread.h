#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <thread>

namespace orvina::platform {

// A strand over an io_context's executor, without type erasure. Small enough (24 bytes) for an
// any_io_executor to hold in place: a copy of it boxed as an Executor shares no reference count.
using IoContextStrand = asio::strand<asio::io_context::executor_type>;

// An io_context run by one thread of its own: a serial queue for work that must never wait for the
// main thread (or hold it up). Its executor is an io_context's, so strands and hand-offs made on it
// keep their allocation-free paths. executor() and makeStrand() are thread-safe.
//
// Destruction stops the context; the handlers that did not run are dropped. On any other thread it
// joins the thread first. On the thread itself (its last holder let go inside one of its handlers)
// it cannot: the thread then ends as soon as that handler returns, and the context, which the thread
// shares, goes with it.
class IoContextThread {
 public:
  IoContextThread();
  ~IoContextThread();
  IoContextThread(const IoContextThread&) = delete;
  IoContextThread& operator=(const IoContextThread&) = delete;

  Executor executor() { return context_->io.get_executor(); }
  // A new strand on the thread, in its concrete type.
  IoContextStrand makeStrand() { return asio::make_strand(context_->io.get_executor()); }

 private:
  struct Context {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };

  const std::shared_ptr<Context> context_;
  std::thread thread_;
};

}  // namespace orvina::platform
