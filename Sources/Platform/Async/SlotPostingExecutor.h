#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/HandlerSlot.h"
#include "Platform/Async/IoContextThread.h"

#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <utility>

namespace orvina::platform {

// An io_context's executor that queues a function (never runs it inline) in a slot's memory, with no
// type erasure on the way: a sequence that keeps one hop out at a time posts with no allocation and
// none of a type-erased executor's wrapping.
//
// Each post is marked as a continuation of the handler that makes it: posted from a thread that runs
// the same io_context, the function joins that thread's own queue, which goes to the shared queue
// when the handler returns, under the lock the loop takes anyway, instead of taking the lock itself.
// It still runs only after the posting handler has returned; a plain post made later by the same
// handler may run before it, so use it only for hops whose order against other posts does not matter.
using SlotPostingExecutor = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                                   asio::execution::blocking.never,
                                                   asio::execution::relationship.continuation,
                                                   asio::execution::allocator(std::declval<HandlerSlotAllocator<void>>())));

// The slot-posting form of `executor` when it is an io_context's, none for any other kind (the caller
// then posts through `executor` itself). The slot must outlive every function posted through the
// result: capture its owner, or the slot itself, in each.
inline std::optional<SlotPostingExecutor> slotPostingExecutor(const Executor& executor, HandlerSlot& slot) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::require(*io, asio::execution::blocking.never, asio::execution::relationship.continuation,
                         asio::execution::allocator(HandlerSlotAllocator<void>(slot)));
  }
  return std::nullopt;
}

// A new strand on `executor`. When `executor` is an io_context's, `concrete` receives the same strand
// (one queue, one handler at a time) in its concrete type, which a hot path can enter with handler
// memory of its own: the type-erased strand can carry no allocator.
inline Strand makeStrand(const Executor& executor, std::optional<IoContextStrand>& concrete) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    concrete.emplace(asio::make_strand(*io));
    return Strand(*concrete);
  }
  concrete.reset();
  return asio::make_strand(executor);
}

}  // namespace orvina::platform
