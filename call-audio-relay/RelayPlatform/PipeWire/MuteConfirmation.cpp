/*
 * Tracks one unbroken stretch of silence against a fixed deadline; a sound heard restarts the
 * stretch but does not move the deadline.
 */
#include "RelayPlatform/PipeWire/MuteConfirmation.h"

#include <algorithm>

namespace orvina::relay::pipewire {

std::int64_t MuteConfirmation::lookUntil() const {
  if (silentSince_ < 0) return deadline_;
  // With the default limits and a start at 0, silence from 1900 is confirmed at 2100, so looks may
  // last until 2600.
  return std::max(deadline_, silentSince_ + limits_.window + limits_.look);
}

MuteConfirmation::Verdict MuteConfirmation::observe(bool silent, std::int64_t now) {
  if (!silent) {
    silentSince_ = -1;
  } else if (silentSince_ < 0) {
    silentSince_ = now;
  }
  if (silentSince_ >= 0 && now - silentSince_ >= limits_.window) return Verdict::confirmed;
  if (silentSince_ < 0 && now >= deadline_) return Verdict::timedOut;
  return Verdict::waiting;
}

std::int64_t MuteConfirmation::wakeAt(std::int64_t now, std::int64_t moveGraceEnds) const {
  if (silentSince_ >= 0) return silentSince_ + limits_.window;
  return now < moveGraceEnds ? moveGraceEnds : deadline_;
}

}  // namespace orvina::relay::pipewire
