#pragma once

#include "Platform/Async/Clock.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvina::emulator {

// One emulated realtime session: its room, the two accounts in it, and whether it is still open.
struct EmulatedSession {
  std::string id;
  std::string userUid;
  std::string roomId;
  std::string userAccount;
  std::string botAccount;
  bool active = true;
  std::string closeReason;
};

// The sessions the emulator has created. A session that has not been heartbeated for `idleLimit`
// (judged on the injected clock whenever the registry is used) is closed with a close reason.
// Called from the HTTPS server's thread and the bot's, so it holds a mutex.
class SessionRegistry {
 public:
  static constexpr std::chrono::seconds kIdleLimit{30};
  static constexpr std::string_view kActive = "ACTIVE";
  static constexpr std::string_view kClosed = "CLOSED";
  static constexpr std::string_view kIdleCloseReason = "Session closed: no heartbeat for 30 seconds";
  static constexpr std::string_view kClientCloseReason = "Session closed by the client";

  // Told the id of every session that closes, outside the registry's lock, on the thread that
  // noticed the close.
  using ClosedListener = std::function<void(const std::string& id)>;

  // Each open session costs a generating bot (threads, sockets): at most `maxOpen` are open at once.
  static constexpr std::size_t kDefaultMaxOpen = 32;

  explicit SessionRegistry(const platform::Clock& clock, std::size_t maxOpen = kDefaultMaxOpen);
  // Set before the registry is shared.
  void setClosedListener(ClosedListener listener) { closedListener_ = std::move(listener); }

  // A new open session; none when `maxOpen` sessions are open already.
  std::optional<EmulatedSession> create();
  // The session after a heartbeat (which keeps an open session alive); none when it is unknown.
  std::optional<EmulatedSession> heartbeat(const std::string& id);
  // Closes an open session; false when it is unknown.
  bool close(const std::string& id);
  std::optional<EmulatedSession> find(const std::string& id);
  // Closes the sessions that have been idle too long (every other call does so too).
  void expireIdle();

 private:
  struct Entry {
    EmulatedSession session;
    platform::Clock::TimePoint lastHeartbeat;
  };
  // Closes idle sessions; returns their ids.
  std::vector<std::string> expireIdleLocked();
  void notifyClosed(const std::vector<std::string>& ids) const;

  const platform::Clock& clock_;
  const std::size_t maxOpen_;
  std::mutex lock_;
  std::map<std::string, Entry> sessions_;
  ClosedListener closedListener_;
};

}  // namespace orvina::emulator
