#pragma once

// Executors of the platform layer. The main thread is an io_context run by main(); an actor is a
// class whose state is touched only on its strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvina::platform {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;

// A share in whatever runs an executor (the thread of an IoContextThread, say): what posts to that
// executor holds one, so that the thread runs while anything can still post to it. Empty for an
// executor that outlives everything made with it.
using ExecutorLease = std::shared_ptr<const void>;

[[noreturn]] inline void sequenceViolation(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: called off its sequence: %s\n", file, line, what);
  std::abort();
}

}  // namespace orvina::platform

// Checks, in every build, that the caller runs on `executor` (a strand or an io_context executor).
#define ORVINA_CHECK_ON(executor)                                                     \
  do {                                                                                \
    if (!(executor).running_in_this_thread())                                         \
      ::orvina::platform::sequenceViolation(__FILE__, __LINE__, #executor);           \
  } while (false)
