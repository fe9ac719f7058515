#include "QuvaEmulator/SessionRegistry.h"

#include "Platform/Text/Text.h"

namespace orvina::emulator {

SessionRegistry::SessionRegistry(const platform::Clock& clock) : clock_(clock) {}

EmulatedSession SessionRegistry::create() {
  const std::string id = text::randomUuid(text::UuidCase::lower);
  const std::string shortId = id.substr(0, 8);
  EmulatedSession session{id, "user-" + shortId, "room-" + id, "quva-user-" + shortId, "quva-bot-" + shortId, true, {}};
  std::vector<std::string> expired;
  {
    std::lock_guard guard(lock_);
    expired = expireIdleLocked();
    sessions_.emplace(id, Entry{session, clock_.now()});
  }
  notifyClosed(expired);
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
    if (entry.session.active && now - entry.lastHeartbeat >= kIdleLimit) {
      entry.session.active = false;
      entry.session.closeReason = kIdleCloseReason;
      expired.push_back(id);
    }
  }
  return expired;
}

void SessionRegistry::notifyClosed(const std::vector<std::string>& ids) const {
  if (!closedListener_) return;
  for (const auto& id : ids) closedListener_(id);
}

}  // namespace orvina::emulator
