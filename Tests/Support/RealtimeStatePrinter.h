#pragma once

// Prints a RealtimeState in test failures as "Connected session-1 task-1 failure(message)".

#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <ostream>

namespace quva {

inline void PrintTo(const RealtimeState& state, std::ostream* out) {
  *out << rawValue(state.connectionState) << " " << state.sessionID.value_or("-") << " " << state.taskID.value_or("-");
  if (!state.reason) return;
  if (const QuvaError* error = state.reason->error()) {
    *out << " failure(" << error->message() << ")";
  } else {
    *out << (*state.reason == RealtimeReason::normal() ? " normal" : " orientationChanged");
  }
}

}  // namespace quva
