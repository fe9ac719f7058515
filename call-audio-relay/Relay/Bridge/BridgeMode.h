#pragma once

#include "Relay/Audio/AudioHal.h"
#include "Relay/Calls/RunningProcesses.h"

namespace orvina::relay {

// Bridge mode on the calling (main) thread: runs the bridge's strand on an io_context, reads commands
// from `inputFd` on a reader thread, writes events to `outputFd` from a bounded queue on a writer
// thread, and returns once end of input, SIGTERM or SIGINT has stopped capture (LINE's playback
// restored). Lines the host has not taken within a short grace are abandoned. The caller then exits
// with status 0.
void runBridge(AudioHal& hal, const RunningProcesses& processes, int inputFd, int outputFd);

}  // namespace orvina::relay
