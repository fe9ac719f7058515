#include "OrvinaQuvaVideo/Host/StdinCommandReader.h"

#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvina::video {

StdinCommandReader::StdinCommandReader(int fd, CommandStream& stream)
    : thread_([this, fd, &stream] { run(fd, stream); }) {}

StdinCommandReader::~StdinCommandReader() {
  if (thread_.joinable()) thread_.join();
}

void StdinCommandReader::run(int fd, CommandStream& stream) {
  CommandLineBuffer buffer;
  std::vector<char> chunk(64 * 1024);
  std::vector<json::Json> commands;
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const bool open = buffer.append(std::string_view(chunk.data(), std::size_t(count)), commands);
    for (auto& command : commands) stream.push(std::move(command));
    commands.clear();
    if (!open) break;
  }
  stream.finish();
}

}  // namespace orvina::video
