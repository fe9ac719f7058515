#pragma once

#include "Platform/Async/Executor.h"

#include <boost/asio/io_context.hpp>

namespace orvina::platform {

// Whether the caller runs on `executor` when it is an io_context's executor or a strand over an
// any_io_executor; true for other kinds, which cannot tell.
inline bool runningInThisThread(const Executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* strand = executor.target<Strand>()) return strand->running_in_this_thread();
  return true;
}

}  // namespace orvina::platform

// ORVINA_CHECK_ON for an executor held type-erased, such as the main thread's.
#define ORVINA_CHECK_ON_EXECUTOR(executor)                                            \
  do {                                                                                \
    if (!::orvina::platform::runningInThisThread(executor))                          \
      ::orvina::platform::sequenceViolation(__FILE__, __LINE__, #executor);           \
  } while (false)
