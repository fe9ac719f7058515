#pragma once

// Runs the built quva-emulator as a child process, reads its startup line and ends it by its pid.
// Every wait is bounded; nothing sleeps.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace quva::testing {

class EmulatorProcess {
 public:
  static constexpr std::chrono::milliseconds kStartLimit{20'000};

  // `program` is the emulator's path (the test target's compile definition); `arguments` follow it.
  // Throws std::runtime_error when the program cannot start or prints no startup line in time.
  EmulatorProcess(const std::string& program, std::vector<std::string> arguments);
  // Ends the child with SIGTERM (SIGKILL when it does not exit in time) and reaps it.
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The startup line: "api_base_url", "authority_file", "room_hub", "switches_url", "api_keys" and
  // "environment".
  const nlohmann::json& startup() const { return startup_; }
  std::string apiBaseUrl() const { return startup_.at("api_base_url"); }
  std::string authorityFile() const { return startup_.at("authority_file"); }
  std::string roomHub() const { return startup_.at("room_hub"); }
  // "https://127.0.0.1:<port>", where the emulator's own endpoints live.
  std::string origin() const;

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int output_ = -1;
  nlohmann::json startup_;
};

}  // namespace quva::testing
