/*
 * Plays and records through the PulseAudio server by running its command-line tools, and reads
 * back where a client's playback goes. An object owns one process group: a renamed shell with a
 * player and a recorder under it, all stopped together on destruction. The static methods need no
 * object; they go through run(), which returns what a shell command printed, and take JSON, a
 * metadata listing or a marker word from that text.
 */
#include "Support/PulseLineCall.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

extern char** environ;

namespace orvina::relay::testing {
namespace {

// Two minutes of a tone as 16-bit mono at 16 kHz, the raw input of pacat.
std::filesystem::path writeTone(const std::filesystem::path& folder, double frequency) {
  const auto path = folder / ("tone-" + std::to_string(static_cast<int>(frequency)) + ".raw");
  std::vector<std::int16_t> samples(16000 * 120);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The peak of 8000 is about a quarter of the 16-bit range, so the tone never clips. At 1000
    // Hz, sample 4 is 8000 * sin(pi / 2) = 8000.
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / 16000));
  }
  // The unnamed stream is closed at the end of this statement, so the file is complete before a
  // shell opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return path;
}

// Starts `argv` in a process group of its own, so that the whole group can be stopped.
pid_t spawnGroup(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  // These pointers lead into the strings of `argv`, which must not change until posix_spawn has
  // returned.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid; stopGroup relies on
  // that when it signals -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  if (::posix_spawn(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ) != 0) pid = 0;
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// The signal reaches the shell and the helpers it started, but only the group leader is a child of
// the test, so it alone is reaped here.
void stopGroup(pid_t pid) {
  // With a pid of 0 the kill below would signal the test's own process group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The sink input of a client, from pactl's JSON listing.
json::Json sinkInputOf(const std::string& clientName) {
  const auto inputs = json::parse(PulseLineCall::run("pactl -f json list sink-inputs 2>/dev/null"));
  // A listing that is missing or is no array gives a null value, which callers tell from a found
  // input with is_object().
  if (!inputs || !inputs->is_array()) return {};
  for (const auto& input : *inputs) {
    const auto props = input.value("properties", json::Json::object());
    // The first input with this name wins when a client has several.
    if (props.value("application.name", "") == clientName) return input;
  }
  return {};
}

}  // namespace

PulseLineCall::PulseLineCall(const std::string& speaker, const std::string& microphone, Moves moves) {
  directory_ = std::filesystem::temp_directory_path() / ("relay-pulse-line-" + std::to_string(::getpid())) / "LINE";
  std::filesystem::create_directories(directory_);
  const auto executable = directory_ / "LINE";
  std::filesystem::copy_file("/bin/sh", executable, std::filesystem::copy_options::overwrite_existing);
  const auto tone = writeTone(directory_, 997);
  // Both helpers run in the background, and `wait` keeps the shell alive as their parent; without
  // it the shell would end at once and pid() would name no running application. The player's
  // redirection is written out because a background command of a non-interactive shell otherwise
  // reads from /dev/null.
  const std::string script = "pacat --client-name=LINE-call --rate=16000 --channels=1 --format=s16le " +
                             std::string(moves == Moves::refused ? "--property=node.dont-reconnect=true " : "") +
                             "--device=" + speaker + " < " + tone.string() + " & parec --client-name=LINE-microphone --device=" +
                             microphone + " > /dev/null & wait";
  pid_ = spawnGroup({executable.string(), "-c", script});
}

PulseLineCall::~PulseLineCall() {
  stopGroup(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(directory_.parent_path(), ignored);
}

// run() drops the exit status, so the word is echoed only when pactl succeeds.
bool PulseLineCall::serverReachable() { return run("pactl info >/dev/null 2>&1 && echo yes") == "yes\n"; }

// `exec` replaces the shell, so the returned pid is pacat's own. It is not stored in any object:
// stopping the player is up to the caller.
pid_t PulseLineCall::startPlayer(const std::string& sink, double frequency, const std::filesystem::path& folder) {
  const auto tone = writeTone(folder, frequency);
  return spawnGroup({"/bin/sh", "-c",
                     "exec pacat --client-name=other-player --rate=16000 --channels=1 --format=s16le --device=" + sink +
                         " < " + tone.string()});
}

std::string PulseLineCall::sinkOf(const std::string& clientName) {
  const json::Json input = sinkInputOf(clientName);
  if (!input.is_object()) return {};
  const auto sinks = json::parse(run("pactl -f json list sinks 2>/dev/null"));
  if (!sinks || !sinks->is_array()) return {};
  for (const auto& sink : *sinks) {
    // The two defaults differ, so a sink without an index never matches an input without a sink.
    if (sink.value("index", -1) == input.value("sink", -2)) return sink.value("name", "");
  }
  return {};
}

bool PulseLineCall::move(const std::string& clientName, const std::string& sink) {
  const json::Json input = sinkInputOf(clientName);
  if (!input.is_object()) return false;
  return run("pactl move-sink-input " + std::to_string(input.value("index", -1)) + " " + sink + " && echo moved") ==
         "moved\n";
}

std::string PulseLineCall::recordedTarget(const std::string& clientName) {
  const json::Json input = sinkInputOf(clientName);
  if (!input.is_object()) return {};
  // The session manager's metadata is keyed by the PipeWire object id, not by the PulseAudio index
  // that move() uses.
  const std::string node = input.value("properties", json::Json::object()).value("object.id", "");
  if (node.empty()) return {};
  // pw-metadata lists one entry a line: update: id:N key:'K' value:'V' type:'T'
  const std::string entry = "id:" + node + " key:'target.object' value:'";
  // The search text holds the whole id with its prefix and the key after it, so id 5 matches
  // neither id 57 nor id 15.
  const std::string listing = run("pw-metadata -n default 2>/dev/null");
  const auto start = listing.find(entry);
  if (start == std::string::npos) return {};
  const auto valueStart = start + entry.size();
  // The value runs up to the next quote: for node 57, the entry id:57 key:'target.object'
  // value:'91' gives 91.
  return listing.substr(valueStart, listing.find('\'', valueStart) - valueStart);
}

std::string PulseLineCall::run(const std::string& command) {
  std::string output;
  // A pipe that can't be opened gives empty text, the same as a command that prints nothing.
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

}  // namespace orvina::relay::testing
