/*
 * Finds video device nodes by name and file type, then probes whether one can be opened. Failures
 * are not thrown: an entry whose status cannot be read is skipped, and a node that fails to open
 * just passes the turn to the next.
 */
#include "Platform/Media/CameraNodeAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace orvina::platform {

std::vector<std::filesystem::path> listVideoDeviceNodes(const std::filesystem::path& devices) {
  std::vector<std::filesystem::path> nodes;
  std::error_code error;
  // A missing or unreadable directory ends the loop with the nodes found so far.
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code statusError;
    if (!std::filesystem::is_character_file(it->path(), statusError)) continue;
    nodes.push_back(it->path());
  }
  // Paths sort as text, so video10 comes before video2.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

bool canOpenAnyForReadWrite(std::span<const std::filesystem::path> nodes) {
  for (const auto& node : nodes) {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

}  // namespace orvina::platform
