#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvina::relay::testing {

// A stand-in LINE: a copy of line_call_helper installed as ".../LINE/LINE" (how the relay recognises
// LINE on Linux), playing to `playbackTarget` and recording from `captureTarget` (the playback target
// when empty) until stopped. Test code; one thread.
class LineCallProcess {
 public:
  // Who links LINE's playback: the session manager, or the test itself (the playback is then left
  // alone by the session manager, targets included).
  enum class Playback { managed, unmanaged };

  explicit LineCallProcess(const std::string& playbackTarget, const std::string& captureTarget = "",
                           Playback playback = Playback::managed);
  ~LineCallProcess();
  LineCallProcess(const LineCallProcess&) = delete;
  LineCallProcess& operator=(const LineCallProcess&) = delete;

  void stop();
  pid_t pid() const { return pid_; }
  pid_t pidAtStart() const { return started_; }

 private:
  std::filesystem::path directory_;
  pid_t pid_ = 0;
  pid_t started_ = 0;
};

}  // namespace orvina::relay::testing
