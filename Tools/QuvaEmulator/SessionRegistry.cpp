#include "QuvaEmulator/SessionRegistry.h"

#include "Platform/Text/Text.h"

namespace orvina::emulator {

SessionRegistry::SessionRegistry(const platform::Clock& clock) : clock_(clock) {}

EmulatedSession SessionRegistry::create() {
  const std::string id = text::randomUuid(text::UuidCase::lower);
  const std::string shortId = id.substr(0, 8);
  EmulatedSession session{id, "user-" + shortId, "room-" + id, "quva-user-" + shortId, "quva-bot-" + shortId, true, {}};
  std::lock_guard guard(lock_);
  expireIdleLocked();
  sessions_.emplace(id, Entry{session, clock_.now()});
  return session;
}

std::optional<EmulatedSession> SessionRegistry::heartbeat(const std::string& id) {
  std::lock_guard guard(lock_);
  expireIdleLocked();
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  if (found->second.session.active) found->second.lastHeartbeat = clock_.now();
  return found->second.session;
}

bool SessionRegistry::close(const std::string& id) {
  std::lock_guard guard(lock_);
  expireIdleLocked();
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  if (found->second.session.active) {
    found->second.session.active = false;
    found->second.session.closeReason = kClientCloseReason;
  }
  return true;
}

std::optional<EmulatedSession> SessionRegistry::find(const std::string& id) {
  std::lock_guard guard(lock_);
  expireIdleLocked();
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.session;
}

void SessionRegistry::expireIdleLocked() {
  const auto now = clock_.now();
  for (auto& [id, entry] : sessions_) {
    if (entry.session.active && now - entry.lastHeartbeat >= kIdleLimit) {
      entry.session.active = false;
      entry.session.closeReason = kIdleCloseReason;
    }
  }
}

}  // namespace orvina::emulator
