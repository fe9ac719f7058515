#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace orvina::emulator {

// The faults the emulator can be told to show, each with the name used by the command-line flag
// "--fail <name>" and by the control endpoint.
enum class FailureSwitch : std::size_t {
  joinNeverCompletes,      // the hub answers no join: the user's join never completes, no bot starts
  botNeverPublishes,       // the bot joins but never publishes
  publishesWithoutFrames,  // the bot publishes a stream that carries no frames
  heartbeatInactive,       // heartbeats answer a status other than "ACTIVE"
  tokenExpired,            // room tokens are minted already expired
  connectionFailure,       // every API request is answered with a connection reset
  stsFails,                // "/cos/sts" answers an error envelope
  stsStalls,               // "/cos/sts" never answers
  putFails,                // object PUTs answer 500
  putStalls,               // object PUTs never answer
  unsafeImage,             // the image check answers "safe": false
  publishAtJoin,           // the bot publishes on entering the room; frames still flow only during a task
  keepPublishingAfterStop,   // "stop" ends the task's frames but not the bot's publication
  unpublishMidGeneration,    // while on, a generating bot does not publish
  count,
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(FailureSwitch::count)> kFailureSwitchNames = {
    "join-never-completes", "bot-never-publishes", "publishes-without-frames", "heartbeat-inactive", "token-expired",
    "connection-failure",   "sts-fails",           "sts-stalls",               "put-fails",          "put-stalls",
    "unsafe-image",         "publish-at-join",     "keep-publishing-after-stop", "unpublish-mid-generation"};

std::optional<FailureSwitch> failureSwitchFromName(std::string_view name);

// The switches that are on. Read by the HTTPS server's thread and the bot, set from the command line
// and the control endpoint: a small type crossing threads, so it holds a mutex.
class FailureSwitches {
 public:
  bool isOn(FailureSwitch which) const;
  void set(FailureSwitch which, bool on);

 private:
  mutable std::mutex lock_;
  std::array<bool, static_cast<std::size_t>(FailureSwitch::count)> on_{};
};

}  // namespace orvina::emulator
