#include "OrvinaQuvaVideo/Host/StdinCommandReader.h"

#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvina::video {

StdinCommandReader::StdinCommandReader(int fd, CommandStream& stream, NativeControlOutput& output)
    : thread_([this, fd, &stream, &output] { run(fd, stream, output); }) {}

StdinCommandReader::~StdinCommandReader() {
  if (thread_.joinable()) thread_.join();
}

void StdinCommandReader::run(int fd, CommandStream& stream, NativeControlOutput& output) {
  CommandLineBuffer buffer;
  std::vector<char> chunk(64 * 1024);
  std::vector<CommandLine> commands;
  for (;;) {
    output.waitForRoom();
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const bool open = buffer.append(std::string_view(chunk.data(), std::size_t(count)), commands);
    for (auto& command : commands) {
      // Each command may answer with a line as long as itself: none goes in while the host is behind.
      output.waitForRoom();
      stream.push(std::move(command.object), command.bytes);
    }
    commands.clear();
    if (!open) break;
  }
  stream.finish();
}

}  // namespace orvina::video
