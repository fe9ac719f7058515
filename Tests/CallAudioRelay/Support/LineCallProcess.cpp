/*
 * Runs a copy of the helper program as a child for as long as the object lives. The constructor
 * installs the copy in a temporary folder and spawns it, stop() ends and reaps it, and the
 * destructor calls stop() before it removes the folder. A zero pid_ means there is no child to
 * signal, so stop() may be called again.
 */
#include "Support/LineCallProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvina::relay::testing {

LineCallProcess::LineCallProcess(const std::string& playbackTarget, const std::string& captureTarget,
                                 Playback playback) {
  directory_ = std::filesystem::temp_directory_path() / ("relay-line-" + std::to_string(::getpid())) / "LINE";
  std::filesystem::create_directories(directory_);
  const auto executable = directory_ / "LINE";
  std::filesystem::copy_file(LINE_CALL_HELPER_PATH, executable, std::filesystem::copy_options::overwrite_existing);
  std::string path = executable.string();
  std::string target = playbackTarget;
  std::string capture = captureTarget.empty() ? playbackTarget : captureTarget;
  std::string mode = playback == Playback::unmanaged ? "unmanaged" : "managed";
  char* argv[] = {path.data(), target.data(), capture.data(), mode.data(), nullptr};
  if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  // Keeps the pid for pidAtStart() after stop() has set pid_ to zero.
  started_ = pid_;
}

LineCallProcess::~LineCallProcess() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_.parent_path(), ignored);
}

void LineCallProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

}  // namespace orvina::relay::testing
