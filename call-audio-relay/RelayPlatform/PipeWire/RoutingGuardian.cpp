#include "RelayPlatform/PipeWire/RoutingGuardian.h"

#include "Platform/Logging/LogSink.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string_view>

namespace orvina::relay::pipewire {

namespace {

// A line longer than any hold is not one of the relay's: it is dropped rather than kept growing.
constexpr std::size_t longestLine = 64 * 1024;

void log(const std::string& text) {
  platform::processLogSink()->write({"com.orvinalabs.call-audio-relay", "routing", platform::LogType::error, text});
}

bool singleThreaded() {
  std::error_code error;
  std::size_t threads = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    ++threads;
  }
  return !error && threads == 1;
}

// Leaves the relay's standard input and output and every other descriptor but the socket and standard
// error, so that nothing of the host's waits on the guardian.
void detach(int socket) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "relay-guardian");
  std::signal(SIGPIPE, SIG_IGN);
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  ::close_range(3, static_cast<unsigned>(socket) - 1, 0);
  ::close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);
}

// The guardian's life: follows the relay's lines until its end closes, then gives back what is held.
[[noreturn]] void guard(int socket) {
  detach(socket);
  HeldTargets held;
  // Connected while something is held, so that giving back does not wait for a connection.
  std::unique_ptr<PipeWireAudioHal> hal;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(socket, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      applyHeldLine(held, std::string_view(pending).substr(0, newline));
      pending.erase(0, newline + 1);
    }
    if (pending.size() > longestLine) pending.clear();
    if (held.empty()) {
      hal.reset();
    } else if (!hal) {
      hal = PipeWireAudioHal::connect(std::chrono::seconds(2));
    }
  }
  if (!held.empty()) {
    if (!hal) hal = PipeWireAudioHal::connect(std::chrono::seconds(2));
    if (!hal->isConnected()) hal->reconnect();
    hal->giveBackTargets(held);
  }
  hal.reset();
  ::_exit(0);
}

}  // namespace

std::unique_ptr<RoutingGuardian> RoutingGuardian::start() {
  if (!singleThreaded()) {
    log("No routing guardian: the process already runs threads");
    return nullptr;
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    log("No routing guardian: socketpair failed with errno " + std::to_string(errno));
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sockets[0]);
    guard(sockets[1]);
  }
  ::close(sockets[1]);
  if (pid < 0) {
    log("No routing guardian: fork failed with errno " + std::to_string(errno));
    ::close(sockets[0]);
    return nullptr;
  }
  return std::unique_ptr<RoutingGuardian>(new RoutingGuardian(sockets[0], pid));
}

RoutingGuardian::~RoutingGuardian() { ::close(socket_); }

void RoutingGuardian::hold(const HeldTarget& held) { send(holdLine(held)); }

void RoutingGuardian::release(std::uint32_t stream) { send(releaseLine(stream)); }

void RoutingGuardian::send(const std::string& line) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t count = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      log("The routing guardian could not be told of stream changes: errno " + std::to_string(errno));
      return;
    }
    sent += static_cast<std::size_t>(count);
  }
}

}  // namespace orvina::relay::pipewire
