#pragma once

// Joining a loopback room hub of the test process: engines on the test's manual clock, with the
// synthetic camera.

#include "Platform/Async/ManualClock.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"

namespace orvina::testing {

inline platform::rtc_loopback::LoopbackRtcEngine::Options loopbackEngineOptions(
    const platform::rtc_loopback::LoopbackRoomHub& hub, platform::ManualClock& clock) {
  platform::rtc_loopback::LoopbackRtcEngine::Options options;
  options.hubAddress = hub.address();
  options.settings.syntheticCamera = true;
  options.clock = &clock;
  options.sleeper = &clock;
  return options;
}

}  // namespace orvina::testing
