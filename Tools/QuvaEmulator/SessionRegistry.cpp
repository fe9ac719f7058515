/*
 * Keeps sessions in a map under one mutex and closes each at most once, on the client's request or
 * for idleness. Each look-up or change first expires idle sessions under the lock, does its own
 * work, then reports the closures with the lock released. Closed sessions stay in the map, so they
 * can still be found with their close reason.
 */
#include "QuvaEmulator/SessionRegistry.h"

#include "Platform/Text/Text.h"

#include <algorithm>

namespace orvina::emulator {

SessionRegistry::SessionRegistry(const platform::Clock& clock, std::size_t maxOpen) : clock_(clock), maxOpen_(maxOpen) {}

std::optional<EmulatedSession> SessionRegistry::create() {
  const std::string id = text::randomUuid(text::UuidCase::lower);
  const std::string shortId = id.substr(0, 8);
  EmulatedSession session{id, "user-" + shortId, "room-" + id, "quva-user-" + shortId, "quva-bot-" + shortId, true, {}};
  std::vector<std::string> expired;
  {
    std::lock_guard guard(lock_);
    expired = expireIdleLocked();
    // Closed sessions remain in the map, so only active ones count. Expiring first lets a session
    // that has just gone idle free its slot for this one.
    const auto open = std::count_if(sessions_.begin(), sessions_.end(),
                                    [](const auto& entry) { return entry.second.session.active; });
    if (std::size_t(open) < maxOpen_) {
      sessions_.emplace(id, Entry{session, clock_.now()});
    } else {
      // The cleared id marks the refusal; returning here would skip the notices for sessions
      // expired above.
      session.id.clear();
    }
  }
  notifyClosed(expired);
  if (session.id.empty()) return std::nullopt;
  return session;
}

std::optional<EmulatedSession> SessionRegistry::heartbeat(const std::string& id) {
  std::optional<EmulatedSession> session;
  std::vector<std::string> expired;
  {
    std::lock_guard guard(lock_);
    expired = expireIdleLocked();
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
      // A heartbeat never reopens a closed session; the caller gets it back with its close reason.
      if (found->second.session.active) found->second.lastHeartbeat = clock_.now();
      session = found->second.session;
    }
  }
  notifyClosed(expired);
  return session;
}

bool SessionRegistry::close(const std::string& id) {
  bool known = false;
  std::vector<std::string> closed;
  {
    std::lock_guard guard(lock_);
    closed = expireIdleLocked();
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
      known = true;
      // A session already closed, even by the expiry just above, keeps its first reason and is not
      // reported twice, yet the call still returns true.
      if (found->second.session.active) {
        found->second.session.active = false;
        found->second.session.closeReason = kClientCloseReason;
        closed.push_back(id);
      }
    }
  }
  notifyClosed(closed);
  return known;
}

std::optional<EmulatedSession> SessionRegistry::find(const std::string& id) {
  std::optional<EmulatedSession> session;
  std::vector<std::string> expired;
  {
    std::lock_guard guard(lock_);
    expired = expireIdleLocked();
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) session = found->second.session;
  }
  notifyClosed(expired);
  return session;
}

void SessionRegistry::expireIdle() { find({}); }

std::vector<std::string> SessionRegistry::expireIdleLocked() {
  std::vector<std::string> expired;
  const auto now = clock_.now();
  for (auto& [id, entry] : sessions_) {
    // The limit itself counts as idle: at exactly 30 seconds the session closes.
    if (entry.session.active && now - entry.lastHeartbeat >= kIdleLimit) {
      entry.session.active = false;
      entry.session.closeReason = kIdleCloseReason;
      expired.push_back(id);
    }
  }
  return expired;
}

// Must be called without lock_ held, so that a listener can call back into the registry without
// deadlocking.
void SessionRegistry::notifyClosed(const std::vector<std::string>& ids) const {
  if (!closedListener_) return;
  for (const auto& id : ids) closedListener_(id);
}

}  // namespace orvina::emulator
