#pragma once

// Runs a child program that cannot make more than a given number of threads, as on a machine that
// has run out of them: under RLIMIT_NPROC, as a user id of its own. The limit counts every thread
// of a user on the machine, so the id is one no one else uses (drawn from this test process's id);
// root is not held to the limit, and only root can take another id, so a test that needs it skips
// without root.

#include <unistd.h>

#include <string>
#include <vector>

namespace orvina::testing {

inline bool canLimitThreads() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/prlimit", X_OK) == 0;
}

// The user id the limited children of this test process run as.
inline unsigned threadLimitedUser() { return 200'000u + unsigned(::getpid()) % 100'000u; }

// The words that come before a program's path to run it limited to `threads` threads.
inline std::vector<std::string> threadLimitLauncher(int threads) {
  const auto id = std::to_string(threadLimitedUser());
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
          "/usr/bin/prlimit", "--nproc=" + std::to_string(threads), "--"};
}

}  // namespace orvina::testing
