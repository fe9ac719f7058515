/*
 * Tells whether the caller runs on a type-erased executor by asking the concrete strand or
 * io_context executor inside it.
 */
#include "Platform/Async/Executor.h"

#include <boost/asio/io_context.hpp>

namespace orvina::platform {

bool runningInThisThread(const Executor& executor) {
  if (const auto* strand = executor.target<Strand>()) return strand->running_in_this_thread();
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return true;
}

}  // namespace orvina::platform
