// CallAudioRelay across a restart of the audio daemon: the test runs a private session of its own
// (scripts/pipewire-headless.sh under dbus-run-session, as scripts/test.sh starts one) so that it
// can stop and start it mid-call without disturbing other tests.

#include "Platform/Json/JsonText.h"
#include "Platform/Text/Text.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Status/VirtualRouteProbe.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "Support/LineCallProcess.h"
#include "Support/Polling.h"
#include "Support/RelayProcess.h"
#include "Support/ScopedSoundCard.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

extern char** environ;

namespace orvina::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Whether `child` (a child of this process) still runs; collects it once it has ended.
bool stillRuns(pid_t child) { return ::kill(child, 0) == 0 && ::waitpid(child, nullptr, WNOHANG) == 0; }

// Whether a process of `group` still runs. Ended ones that no parent has collected yet (PID 1 may
// never) hold nothing and do not count.
bool groupLives(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream statFile(entry.path() / "stat");
    std::string stat;
    if (!std::getline(statFile, stat) || stat.rfind(')') == std::string::npos) continue;
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    char state = 0;
    int parent = 0;
    int member = 0;
    if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d %d", &state, &parent, &member) == 3 &&
        member == group && state != 'Z' && state != 'X') {
      return true;
    }
  }
  return false;
}

// A private PipeWire session in its own runtime folder, which this process's environment points to
// while the object lives.
class PrivateSession {
 public:
  PrivateSession() {
    char pattern[] = "/tmp/relay-session.XXXXXX";
    folder_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previous_ = previous;
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  ~PrivateSession() {
    stop();
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Starts the daemons; true once the session manager has published the default metadata.
  bool start() {
    std::string script = PIPEWIRE_HEADLESS_PATH;
    char runner[] = "dbus-run-session";
    char separator[] = "--";
    char* argv[] = {runner, separator, script.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawnp(&session_, runner, nullptr, &attributes, argv, environ) != 0) session_ = 0;
    posix_spawnattr_destroy(&attributes);
    if (session_ <= 0) return false;
    // Waits as long as the session runs (its script ends when the daemon fails to start); the limit
    // only bounds one that hangs.
    return eventually([this] {
      if (::waitpid(session_, nullptr, WNOHANG) == session_) return true;
      auto hal = PipeWireAudioHal::connect();
      return hal->isConnected() && hal->defaultDevice(false) != 0;
    }, 60s) && stillRuns(session_);
  }

  // Stops the session manager and starts it again in the same session.
  bool restartSessionManager() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "wireplumber") continue;
      std::ifstream environFile(entry.path() / "environ");
      std::string block((std::istreambuf_iterator<char>(environFile)), std::istreambuf_iterator<char>());
      if (block.find("XDG_RUNTIME_DIR=" + folder_ + '\0') == std::string::npos) continue;
      const pid_t old = std::stoi(entry.path().filename().string());
      ::kill(old, SIGTERM);
      if (!eventually([&] { return !std::filesystem::exists(entry.path()); })) return false;
      // The same environment (the session's bus among it), in the session's process group.
      std::vector<std::string> variables;
      for (std::size_t start = 0; start < block.size();) {
        const auto end = block.find('\0', start);
        variables.push_back(block.substr(start, end - start));
        start = end == std::string::npos ? block.size() : end + 1;
      }
      std::vector<char*> envp;
      for (auto& variable : variables) envp.push_back(variable.data());
      envp.push_back(nullptr);
      char program[] = "wireplumber";
      char* argv[] = {program, nullptr};
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, session_);
      pid_t manager = 0;
      const bool started = ::posix_spawnp(&manager, program, nullptr, &attributes, argv, envp.data()) == 0;
      posix_spawnattr_destroy(&attributes);
      return started;
    }
    return false;
  }

  // Returns once every process of the session has ended: a daemon still ending holds the lock and
  // the socket that the next one in this folder needs, and one killed in its stride leaves them.
  void stop() {
    if (session_ <= 0) return;
    ::kill(-session_, SIGTERM);
    if (stillRuns(session_)) ::waitpid(session_, nullptr, 0);
    if (!eventually([this] { return !groupLives(session_); }, 20s)) {
      ::kill(-session_, SIGKILL);  // one that ignores the request; ends promptly
      eventually([this] { return !groupLives(session_); });
    }
    session_ = 0;
  }

 private:
  std::string folder_;
  std::optional<std::string> previous_;
  pid_t session_ = 0;
};

std::vector<float> remoteAudio(const testing::RelayProcess& relay, std::size_t from, std::size_t count) {
  const auto lines = relay.lines();
  std::vector<float> samples;
  std::size_t taken = 0;
  for (std::size_t i = lines.size(); i > from && taken < count; --i) {
    const auto& line = lines[i - 1];
    if (line.value("type", "") != "audio-chunk" || line.value("side", "") != "remote") continue;
    const auto bytes = text::base64Decode(line.at("data").get<std::string>());
    if (!bytes) continue;
    const auto chunk = pcm::decode(*bytes);
    samples.insert(samples.begin(), chunk.begin(), chunk.end());
    ++taken;
  }
  return taken == count ? samples : std::vector<float>{};
}

TEST(RelayRestartTest, ADaemonRestartMidCallIsFollowed) {
  if (std::system("(command -v pipewire && command -v wireplumber && command -v dbus-run-session) >/dev/null") != 0) {
    GTEST_SKIP() << "no PipeWire daemon to run here";
  }
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  auto soundCard = std::make_unique<testing::ScopedSoundCard>();
  auto line = std::make_unique<testing::LineCallProcess>(testing::ScopedSoundCard::speakerName,
                                                         testing::ScopedSoundCard::microphoneName);
  testing::RelayProcess relay;
  const auto callOf = [&relay](pid_t owner, std::size_t from) {
    return relay.waitFor([owner](const json::Json& l) {
      return l.value("type", "") == "call-state" && l.value("active", false) && l.value("processId", 0) == owner;
    }, from, 20s);
  };
  ASSERT_TRUE(callOf(line->pid(), 0));
  relay.send({{"type", "start-capture"}, {"commandId", "1"}, {"chunkMilliseconds", 20}});
  ASSERT_TRUE(relay.waitFor([](const json::Json& l) { return l.value("commandId", "") == "1" && l.value("success", false); }));

  // The daemon goes away mid-call and comes back. LINE and the sound card go only after it: gone
  // first, the relay would see the call end (which stops the capture) while the daemon still ends.
  std::size_t from = relay.lines().size();
  session.stop();
  line.reset();
  soundCard.reset();
  EXPECT_TRUE(relay.waitFor([](const json::Json& l) {
    return l.value("type", "") == "capture-error" && l.value("error", "") == "macos_audio_service_unavailable";
  }, from));
  ASSERT_TRUE(session.start());
  soundCard = std::make_unique<testing::ScopedSoundCard>();
  line = std::make_unique<testing::LineCallProcess>(testing::ScopedSoundCard::speakerName,
                                                    testing::ScopedSoundCard::microphoneName);
  EXPECT_TRUE(relay.waitFor([](const json::Json& l) { return l.value("type", "") == "bridge-ready"; }, from, 20s))
      << "the devices were not announced again";
  ASSERT_TRUE(callOf(line->pid(), from)) << "the call was not detected on the new daemon";

  from = relay.lines().size();
  relay.send({{"type", "start-capture"}, {"commandId", "2"}, {"chunkMilliseconds", 20}});
  const auto started = relay.waitFor([](const json::Json& l) { return l.value("commandId", "") == "2"; }, from);
  ASSERT_TRUE(started);
  ASSERT_EQ(relay.lines()[*started]["success"], true) << json::dumpSorted(relay.lines()[*started]);
  EXPECT_TRUE(eventually([&] { return probeMatches(remoteAudio(relay, *started, 25), 16000, 997); }))
      << "remote chunks never carried LINE's tone after the restart";
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

// The mean "level" of the last `count` remote chunks after line `from`; none before there are that many.
std::optional<double> remoteLevel(const testing::RelayProcess& relay, std::size_t from, std::size_t count) {
  const auto lines = relay.lines();
  double sum = 0;
  std::size_t taken = 0;
  for (std::size_t i = lines.size(); i > from && taken < count; --i) {
    const auto& line = lines[i - 1];
    if (line.value("type", "") != "audio-chunk" || line.value("side", "") != "remote") continue;
    sum += line.value("level", 0.0);
    ++taken;
  }
  if (taken < count) return std::nullopt;
  return sum / static_cast<double>(count);
}

// The far end keeps its full level across a restart of the session manager: a tap link it leaves
// paused is made again.
TEST(RelayRestartTest, ASessionManagerRestartKeepsTheFullLevel) {
  if (std::system("(command -v pipewire && command -v wireplumber && command -v dbus-run-session) >/dev/null") != 0) {
    GTEST_SKIP() << "no PipeWire daemon to run here";
  }
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  testing::ScopedSoundCard soundCard;
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }, 0, 20s));
  relay.send({{"type", "start-capture"}, {"commandId", "1"}, {"chunkMilliseconds", 20}});
  const auto started = relay.waitFor([](const json::Json& l) { return l.value("commandId", "") == "1"; });
  ASSERT_TRUE(started);
  ASSERT_EQ(relay.lines()[*started]["success"], true);
  // LINE's tone is a 0.2 sine on both channels: 0.141 when both tap links deliver, half with one.
  const auto fullLevel = [&](std::size_t from) {
    const auto level = remoteLevel(relay, from, 25);
    return level && *level > 0.12;
  };
  ASSERT_TRUE(eventually([&] { return fullLevel(*started); }));

  ASSERT_TRUE(session.restartSessionManager());
  const std::size_t restarted = relay.lines().size();
  EXPECT_TRUE(eventually([&] { return fullLevel(restarted) && fullLevel(relay.lines().size() - 30); }, 20s))
      << "remote level after the restart: " << remoteLevel(relay, restarted, 25).value_or(-1);
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

// The session manager's default metadata as pw-metadata lists it, one entry a line.
std::string defaultMetadata() {
  std::string output;
  if (std::FILE* pipe = ::popen("pw-metadata -n default 2>/dev/null", "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// Whether the default metadata gives a stream the relay's private sink as its target.
bool metadataTargetsThePrivateSink() {
  return defaultMetadata().find("key:'target.object' value:'orvina-line-private-") != std::string::npos;
}

// LINE muted across a restart of the session manager: its new metadata starts without the relay's
// target, which the relay writes again (the session manager then keeps LINE off the speaker); a
// second mute still takes, and unmuting gives the target back.
TEST(RelayRestartTest, ASessionManagerRestartKeepsLineMuted) {
  if (std::system("(command -v pipewire && command -v wireplumber && command -v dbus-run-session && "
                  "command -v pw-metadata) >/dev/null") != 0) {
    GTEST_SKIP() << "no PipeWire daemon to run here";
  }
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  testing::ScopedSoundCard soundCard;
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  const auto speakerHearsLine = [&](std::chrono::milliseconds window) {
    soundCard.speaker().reset();
    std::this_thread::sleep_for(window);
    return probeMatches(soundCard.speaker().drain(), 48000, 997);
  };
  ASSERT_TRUE(eventually([&] { return speakerHearsLine(300ms); })) << "LINE's tone never reached the speaker";
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }, 0, 20s));
  const auto command = [&](const std::string& type, const std::string& id) {
    relay.send({{"type", type}, {"commandId", id}});
    const auto ack = relay.waitFor([&](const json::Json& l) { return l.value("commandId", "") == id; }, 0, 20s);
    return ack && relay.lines()[*ack].value("success", false);
  };
  ASSERT_TRUE(command("start-capture", "start"));
  ASSERT_TRUE(command("mute-remote-original", "mute"));
  ASSERT_TRUE(metadataTargetsThePrivateSink());
  ASSERT_FALSE(speakerHearsLine(300ms));

  ASSERT_TRUE(session.restartSessionManager());
  // The new session manager is running once it has published the default devices again.
  ASSERT_TRUE(eventually([] { return PipeWireAudioHal::connect()->defaultDevice(false) != 0; }, 20s));
  EXPECT_TRUE(eventually(metadataTargetsThePrivateSink)) << "the mute was not written into the new metadata";
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(speakerHearsLine(500ms)) << "LINE was heard " << i * 500 << " ms after";
  ASSERT_TRUE(command("mute-remote-original", "mute-again"));
  EXPECT_TRUE(metadataTargetsThePrivateSink());
  ASSERT_TRUE(command("unmute-remote-original", "unmute"));
  EXPECT_TRUE(eventually([] { return !metadataTargetsThePrivateSink(); }))
      << "unmuting left the private sink:\n" << defaultMetadata();
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

}  // namespace
}  // namespace orvina::relay
