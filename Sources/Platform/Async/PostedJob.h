#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/OneShot.h"

#include <boost/asio/post.hpp>

#include <functional>
#include <memory>

namespace orvina::platform {

// Runs `job` as one handler on `executor` (a serial queue: a strand or a thread of its own) and waits
// for it: true, or the job's own error. Jobs posted one after another run in that order. The job runs
// to its end even when the waiting caller is cancelled meanwhile; the caller then gets the
// cancellation error.
inline asio::awaitable<bool> runPostedJob(const Executor& executor, std::function<void()> job) {
  const auto done = std::make_shared<OneShot<bool>>();
  asio::post(executor, [job = std::move(job), done] {
    try {
      job();
      done->set(true);
    } catch (...) {
      done->fail(std::current_exception());
    }
  });
  co_return co_await done->wait();
}

}  // namespace orvina::platform
