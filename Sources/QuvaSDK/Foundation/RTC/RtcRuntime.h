#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"

namespace quva {

// Where the RTC adapter's own background work runs and how it reads and waits for time: the
// executor behind each room's event queue, its message queue and the camera event queue (each
// makes its own strand on it), and the clock and sleeper of the room message rate limit. The
// clock and sleeper outlive every platform and room made with them.
struct RtcRuntime {
  orvina::platform::Executor executor;
  const orvina::platform::Clock* clock = nullptr;
  orvina::platform::Sleeper* sleeper = nullptr;
};

}  // namespace quva
