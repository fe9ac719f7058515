#pragma once

#include "Platform/Json/JsonText.h"

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvina::relay::testing {

// LINE as it runs under Wine: an application whose audio goes through the PulseAudio server. A copy
// of the shell installed as ".../LINE/LINE" starts two helper processes, pacat playing a 997 Hz tone
// (client name "LINE-call") to `speaker` and parec recording from `microphone`. Test code; one thread.
class PulseLineCall {
 public:
  // Whether LINE's playback may be moved to another sink. A stream opened "don't move" reaches
  // PipeWire as a node with node.dont-reconnect=true; pacat has no such option, so the property is
  // given to it directly.
  enum class Moves { allowed, refused };

  PulseLineCall(const std::string& speaker, const std::string& microphone, Moves moves = Moves::allowed);
  ~PulseLineCall();
  PulseLineCall(const PulseLineCall&) = delete;
  PulseLineCall& operator=(const PulseLineCall&) = delete;

  // The application's pid (the helpers' parent).
  pid_t pid() const { return pid_; }

  // A PulseAudio server answers in this session.
  static bool serverReachable();
  // Plays a `frequency` tone to `sink` with pacat, outside any LINE folder, until destroyed.
  static pid_t startPlayer(const std::string& sink, double frequency, const std::filesystem::path& folder);
  // The name of the sink the PulseAudio client `clientName` plays to; empty when it does not play.
  static std::string sinkOf(const std::string& clientName);
  // Moves that client's playback to `sink`, as a volume control does.
  static bool move(const std::string& clientName, const std::string& sink);
  // The "target.object" the session manager's default metadata gives that client's playback, where
  // a move is recorded; empty when it gives none.
  static std::string recordedTarget(const std::string& clientName);
  // Runs a command line and returns its standard output.
  static std::string run(const std::string& command);

 private:
  std::filesystem::path directory_;
  pid_t pid_ = 0;
};

}  // namespace orvina::relay::testing
