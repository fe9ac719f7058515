/*
 * Counts commands and their line bytes under one mutex, and reports only the change from full to
 * not full.
 */
#include "Relay/Bridge/CommandBacklog.h"

namespace orvina::relay {

bool CommandBacklog::hasRoom() const {
  std::lock_guard lock(mutex_);
  return roomLocked();
}

void CommandBacklog::added(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  ++commands_;
  bytes_ += bytes;
}

void CommandBacklog::finished(std::size_t bytes) {
  bool returned = false;
  {
    std::lock_guard lock(mutex_);
    const bool hadRoom = roomLocked();
    if (commands_ > 0) --commands_;
    bytes_ -= std::min(bytes, bytes_);
    returned = !hadRoom && roomLocked();
  }
  // Called after the lock is released, so the callback may ask hasRoom() without a deadlock.
  if (returned && roomReturned_) roomReturned_();
}

}  // namespace orvina::relay
