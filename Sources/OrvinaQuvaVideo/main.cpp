// OrvinaQuvaVideo: the desktop host's headless video companion. Commands arrive as JSON lines on
// standard input, replies and reports leave on standard output, frames on descriptor 3.

#include "OrvinaQuvaVideo/Entry/EntryModes.h"
#include "OrvinaQuvaVideo/Entry/FrameDescriptor.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  orvina::video::reserveFrameDescriptor();
  // Writes to a closed pipe fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvina::video::runOrvinaQuvaVideo(arguments);
}
