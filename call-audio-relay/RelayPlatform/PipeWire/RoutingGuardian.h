#pragma once

#include "RelayPlatform/PipeWire/HeldTargets.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvina::relay::pipewire {

// A small watcher process that gives muted streams their own targets back when the relay dies
// without doing so itself (SIGKILL, a crash). What the relay's PipeWire client creates dies with its
// connection, but a "target.object" it wrote into the default metadata does not: without the
// guardian, LINE would stay pointed at a private sink that no longer exists, and the session manager
// would play it on the default speaker instead of the output the user chose.
//
// How it works: start() forks the guardian while the relay still has one thread. The two share a
// socket pair; the relay sends a line for each stream it holds and each it gives back. The guardian
// keeps that list and, while it is not empty, its own PipeWire connection. When the relay's end of the
// socket closes (the relay ended, however), the guardian gives every stream still held its own target
// back, but only where the stream's target still names the relay's private sink, and exits. A relay
// that gave everything back itself leaves it nothing to do. The guardian has its own process group
// and no copy of the relay's standard input and output, so a host that waits for the end of the
// relay's output is not held by it.
//
// Thread-safe for one caller at a time: the PipeWire HAL calls it under its loop lock. Sends never
// block; a guardian that went away is ignored.
class RoutingGuardian {
 public:
  // Forks the guardian; null (and a log line) when the process already has threads or the fork fails.
  static std::unique_ptr<RoutingGuardian> start();
  // Closes the relay's end: the guardian then gives back whatever is still held and exits.
  ~RoutingGuardian();
  RoutingGuardian(const RoutingGuardian&) = delete;
  RoutingGuardian& operator=(const RoutingGuardian&) = delete;

  void hold(const HeldTarget& held);
  void release(std::uint32_t stream);

  pid_t pid() const noexcept { return pid_; }

 private:
  RoutingGuardian(int socket, pid_t pid) : socket_(socket), pid_(pid) {}
  void send(const std::string& line);

  int socket_;
  pid_t pid_;
};

}  // namespace orvina::relay::pipewire
