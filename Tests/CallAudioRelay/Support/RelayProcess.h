#pragma once

#include "Platform/Json/JsonText.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvina::relay::testing {

// The CallAudioRelay executable (or another program of the host's, such as OrvinaQuvaVideo) run on
// pipes, as the host runs it. A reader thread collects every output line, so the program never
// waits for the test unless it pauses reading. Test code: the other members are called from the
// test's thread.
class RelayProcess {
 public:
  // What the relay's standard output is: a pipe, or one end of a socket pair (as hosts that spawn
  // children over socket pairs give it).
  enum class Output { pipe, socket };

  explicit RelayProcess(const std::vector<std::string>& arguments = {}, Output output = Output::pipe,
                        const std::string& executable = CALL_AUDIO_RELAY_PATH);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  void send(const json::Json& command);
  // Writes the commands `make(0)`, `make(1)`, ... without ever blocking on the relay: stops after
  // `count`, or once the input has taken nothing for `patience` (the relay no longer reads). The
  // number of commands written whole.
  std::size_t flood(const std::function<json::Json(std::size_t)>& make, std::size_t count,
                    std::chrono::milliseconds patience = std::chrono::seconds(1));
  void closeInput();
  void signal(int number);
  // The exit status (128 + signal after a signal), or -1 when it did not end within the limit (it is
  // then killed).
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Stops or resumes taking the relay's output, as a host that stops reading would.
  void setReading(bool reading);
  // The relay's resident memory in KiB; -1 when unreadable.
  long residentKilobytes() const;
  pid_t pid() const { return pid_; }

  std::vector<json::Json> lines() const;
  // The index of the first line from `from` on that matches, waiting up to `limit` for it.
  std::optional<std::size_t> waitFor(const std::function<bool(const json::Json&)>& matches, std::size_t from = 0,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<json::Json> lines_;
  bool paused_ = false;
};

}  // namespace orvina::relay::testing
