#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace orvina::platform {

// Runs `work` on `target` and resumes the calling coroutine on its own executor once it returned:
// two posts and no coroutine of its own, for hot paths that hand one value to another sequence and
// wait for it to be taken. `work` must not throw. Not cancellable: a cancelled caller still waits for
// `work` to run, so the hand-off is never left half done. When `target` is destroyed before running
// `work`, the caller is destroyed with it, never resumed.
template <class Work>
asio::awaitable<void> runOn(const Executor& target, Work work) {
  auto initiation = [&target, &work](auto handler) {
    asio::post(target, [work = std::move(work), handler = std::move(handler)]() mutable {
      work();
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

}  // namespace orvina::platform
