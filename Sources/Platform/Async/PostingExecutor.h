#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

namespace orvina::platform {

// An executor on which execute() queues a function exactly as asio::post() would (never inline, as a
// fork), with the properties applied once here instead of on every post: asio::post() derives two
// new type-erased executors per call, which dominates a hop on a per-frame path. Same executor, same
// strand: running_in_this_thread() and the order of work are unchanged.
inline Executor postingExecutor(const Executor& executor) {
  return asio::prefer(asio::require(executor, asio::execution::blocking.never), asio::execution::relationship.fork);
}

inline Strand postingExecutor(const Strand& strand) {
  return asio::prefer(asio::require(strand, asio::execution::blocking.never), asio::execution::relationship.fork);
}

}  // namespace orvina::platform
