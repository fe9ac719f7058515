#pragma once

#include "Relay/Audio/AudioHal.h"
#include "Relay/Calls/RunningProcesses.h"
#include "Relay/Output/ProtocolOutput.h"

namespace orvina::relay {

// Bridge mode on the calling (main) thread: runs the bridge's strand on an io_context, reads commands
// from `inputFd` on a reader thread, and returns once end of input, SIGTERM or SIGINT has stopped
// capture. The caller then exits with status 0.
void runBridge(AudioHal& hal, const RunningProcesses& processes, ProtocolOutput& output, int inputFd);

}  // namespace orvina::relay
