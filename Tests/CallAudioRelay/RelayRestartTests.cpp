// CallAudioRelay across a restart of the audio daemon: the test runs a private session of its own
// (scripts/pipewire-headless.sh under dbus-run-session, as scripts/test.sh starts one) so that it
// can stop and start it mid-call without disturbing other tests.

#include "Platform/Json/JsonText.h"
#include "Platform/Text/Text.h"
#include "Relay/Audio/Pcm.h"
#include "Relay/Status/VirtualRouteProbe.h"
#include "RelayPlatform/PipeWire/PipeWireAudioHal.h"
#include "Support/GraphDump.h"
#include "Support/LineCallProcess.h"
#include "Support/Polling.h"
#include "Support/PulseLineCall.h"
#include "Support/RelayProcess.h"
#include "Support/ScopedSoundCard.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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
    std::string block;
    const pid_t old = member("wireplumber", &block);
    if (old <= 0) return false;
    ::kill(old, SIGTERM);
    // One this test started before is its child: reaped, not left a zombie.
    if (!eventually([&] { return ::waitpid(old, nullptr, WNOHANG) == old || ::kill(old, 0) != 0; })) return false;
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

  // Sends `number` to the session's process named `name` (its comm): "pipewire", "wireplumber".
  bool signal(const char* name, int number) {
    const pid_t pid = member(name);
    return pid > 0 && ::kill(pid, number) == 0;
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
  // The session's process named `name` and its environment block; 0 when there is none.
  pid_t member(const char* name, std::string* environment = nullptr) const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream comm(entry.path() / "comm");
      std::string found;
      std::getline(comm, found);
      if (found != name) continue;
      std::ifstream environFile(entry.path() / "environ");
      std::string block((std::istreambuf_iterator<char>(environFile)), std::istreambuf_iterator<char>());
      if (block.find("XDG_RUNTIME_DIR=" + folder_ + '\0') == std::string::npos) continue;
      if (environment != nullptr) *environment = std::move(block);
      return std::stoi(entry.path().filename().string());
    }
    return 0;
  }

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

// Whether the test speaker played a tone of `frequency` within the next `window`.
bool hears(testing::ScopedSoundCard& soundCard, double frequency, std::chrono::milliseconds window = 300ms) {
  soundCard.speaker().reset();
  std::this_thread::sleep_for(window);
  return probeMatches(soundCard.speaker().drain(), 48000, frequency);
}

// Sends a command and returns its acknowledgement; null when none came within `limit`.
json::Json acknowledge(testing::RelayProcess& relay, json::Json command, std::chrono::milliseconds limit = 20s) {
  const std::string id = command.at("commandId").get<std::string>();
  const std::size_t from = relay.lines().size();
  relay.send(command);
  const auto ack = relay.waitFor([&](const json::Json& l) {
    return l.value("type", "") == "command-ack" && l.value("commandId", "") == id;
  }, from, limit);
  return ack ? relay.lines()[*ack] : json::Json();
}

bool succeeds(testing::RelayProcess& relay, const std::string& type, const std::string& id) {
  return acknowledge(relay, {{"type", type}, {"commandId", id}}).value("success", false);
}

bool pulseToolsHere() {
  return std::system("(command -v pipewire && command -v wireplumber && command -v dbus-run-session && "
                     "command -v pactl && command -v pacat && command -v pw-link) >/dev/null") == 0;
}

// A restart of the session manager while the relay captures and LINE is muted: the new session
// manager links streams again (none of the relay's holds it up), so a player started after the
// restart is heard, and so is LINE once unmuted. The test sound card is made again after each
// restart: its nodes are streams of the test that the new session manager cannot configure once
// they have played (as the relay's own capture stream could not). A restart can stall on its own on
// a busy machine: it is tried up to three times, each judged by a new player being heard.
TEST(RelayRestartTest, ASessionManagerRestartDuringACaptureLinksLineAndNewPlayersAgain) {
  if (!pulseToolsHere()) GTEST_SKIP() << "no PipeWire daemon and PulseAudio tools to run here";
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  if (!testing::PulseLineCall::serverReachable()) GTEST_SKIP() << "no PulseAudio server in the private session";
  auto soundCard = std::make_unique<testing::ScopedSoundCard>();
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(eventually([&] { return hears(*soundCard, 997); })) << "LINE's tone never reached the speaker";
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }, 0, 20s));
  ASSERT_TRUE(succeeds(relay, "start-capture", "start"));
  ASSERT_TRUE(succeeds(relay, "mute-remote-original", "mute"));
  ASSERT_TRUE(eventually([&] { return !hears(*soundCard, 997); }));

  bool linking = false;
  for (int attempt = 0; attempt < 3 && !linking; ++attempt) {
    ASSERT_TRUE(session.restartSessionManager());
    soundCard.reset();
    soundCard = std::make_unique<testing::ScopedSoundCard>();
    const pid_t player = testing::PulseLineCall::startPlayer(testing::ScopedSoundCard::speakerName, 1500,
                                                             std::filesystem::temp_directory_path());
    linking = eventually([&] { return hears(*soundCard, 1500); }, 15s);
    ::kill(-player, SIGTERM);
    ::waitpid(player, nullptr, 0);
  }
  ASSERT_TRUE(linking) << "no player started after a restart was heard, in three restarts:\n"
                       << testing::GraphDump::take().describeLinks();
  ASSERT_TRUE(succeeds(relay, "unmute-remote-original", "unmute"));
  EXPECT_TRUE(eventually([&] { return hears(*soundCard, 997); }))
      << "LINE was not heard after unmuting:\n" << testing::GraphDump::take().describeLinks();
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

// A restart of the session manager while the relay's virtual device (as scripts/virtual-audio.sh
// makes it) is in use: it is the default source, as a user's virtual microphone is, and LINE's
// microphone and a recorder record from it. A device node that ran before the session manager
// started holds a restarted one up for good (it links nothing at all), so the script makes its device
// anew as the session manager goes: a player started after the restart is heard.
TEST(RelayRestartTest, ASessionManagerRestartWithTheVirtualDeviceInUseLinksAgain) {
  if (!pulseToolsHere()) GTEST_SKIP() << "no PipeWire daemon and its tools to run here";
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  ASSERT_EQ(std::system(VIRTUAL_AUDIO_SCRIPT_PATH " create >/dev/null"), 0);
  ASSERT_EQ(std::system("pw-metadata -n default 0 default.configured.audio.source "
                        "'{ \"name\": \"orvina-virtual-audio\" }' Spa:String:JSON >/dev/null"), 0);
  struct Removal {
    ~Removal() {
      if (std::system(VIRTUAL_AUDIO_SCRIPT_PATH " remove >/dev/null 2>&1") != 0) return;  // the session went first
    }
  } removal;
  auto soundCard = std::make_unique<testing::ScopedSoundCard>();
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, "orvina-virtual-audio");
  testing::BackgroundCommand recorder("exec pw-record \"$XDG_RUNTIME_DIR/recorder.wav\"");
  const auto deviceRecorded = [] {
    const auto dump = testing::GraphDump::take();
    const auto reached = dump.linkedFrom(dump.node("node.name", "orvina-virtual-audio"));
    const auto reaches = [&](std::uint32_t node) {
      return node != 0 && std::find(reached.begin(), reached.end(), node) != reached.end();
    };
    return reaches(dump.node("media.name", "LINE capture")) && reaches(dump.node("node.name", "pw-record"));
  };
  ASSERT_TRUE(eventually(deviceRecorded)) << testing::GraphDump::take().describeLinks();
  ASSERT_TRUE(eventually([&] { return hears(*soundCard, 997); })) << "LINE's tone never reached the speaker";

  ASSERT_TRUE(session.restartSessionManager());
  soundCard.reset();
  soundCard = std::make_unique<testing::ScopedSoundCard>();
  const pid_t player = testing::PulseLineCall::startPlayer(testing::ScopedSoundCard::speakerName, 1500,
                                                           std::filesystem::temp_directory_path());
  const bool linking = eventually([&] { return hears(*soundCard, 1500); }, 15s);
  ::kill(-player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  // No graph dump on failure: pw-dump can wait for good on a stalled session manager's objects.
  EXPECT_TRUE(linking) << "no player started after the restart was heard";
}

// Restarts of the session manager a few seconds apart while the relay captures and LINE is muted:
// after each the relay writes its target into the new metadata and makes its private sink anew, and
// the next restart must find nothing of the relay's it cannot configure. After the last one a new
// player is heard, and so is LINE once unmuted. The test sound card is made again after each restart
// (see above). With RELAY_RESTART_WITHOUT_RELAY set the same restarts run without the relay, which
// measures how often the session manager stalls on its own.
//
// The microphone stream is unlinked across such restarts for longer than one restart takes: it must
// not be reported lost meanwhile. Disabled, as a measurement: it runs 25 s, and the session manager
// can stall on its own (a linkable it never activates). Run it by hand
// (--gtest_also_run_disabled_tests), side by side, to count.
TEST(RelayRestartTest, DISABLED_RestartsAFewSecondsApartWithLineMutedLinkAgain) {
  if (!pulseToolsHere()) GTEST_SKIP() << "no PipeWire daemon and PulseAudio tools to run here";
  const bool withRelay = std::getenv("RELAY_RESTART_WITHOUT_RELAY") == nullptr;
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  if (!testing::PulseLineCall::serverReachable()) GTEST_SKIP() << "no PulseAudio server in the private session";
  auto soundCard = std::make_unique<testing::ScopedSoundCard>();
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(eventually([&] { return hears(*soundCard, 997); })) << "LINE's tone never reached the speaker";
  std::optional<testing::RelayProcess> relay;
  if (withRelay) {
    relay.emplace();
    ASSERT_TRUE(relay->waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }, 0, 20s));
    ASSERT_TRUE(succeeds(*relay, "start-capture", "start"));
    ASSERT_TRUE(succeeds(*relay, "mute-remote-original", "mute"));
    ASSERT_TRUE(eventually([&] { return !hears(*soundCard, 997); }));
  }
  for (int restart = 0; restart < 4; ++restart) {
    ASSERT_TRUE(session.restartSessionManager());
    soundCard.reset();
    soundCard = std::make_unique<testing::ScopedSoundCard>();
    std::this_thread::sleep_for(2500ms);
  }
  const pid_t player = testing::PulseLineCall::startPlayer(testing::ScopedSoundCard::speakerName, 1500,
                                                           std::filesystem::temp_directory_path());
  const bool linking = eventually([&] { return hears(*soundCard, 1500); }, 15s);
  ::kill(-player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  std::printf("after four restarts 2.5 s apart (%s): a new player %s\n", withRelay ? "relay muting LINE" : "no relay",
              linking ? "was heard" : "was not heard");
  if (withRelay) {
    for (const auto& l : relay->lines()) EXPECT_NE(l.value("type", ""), "capture-error") << json::dumpSorted(l);
  }
  // No graph dump on failure: pw-dump can wait for good on a stalled session manager's objects.
  ASSERT_TRUE(linking) << "no player started after the last restart was heard";
  if (!withRelay) return;
  ASSERT_TRUE(succeeds(*relay, "unmute-remote-original", "unmute"));
  const bool lineHeard = eventually([&] { return hears(*soundCard, 997); });
  std::printf("LINE after unmuting %s\n", lineHeard ? "was heard" : "was not heard");
  EXPECT_TRUE(lineHeard) << "LINE was not heard after unmuting";
  relay->closeInput();
  EXPECT_EQ(relay->waitForExit(), 0);
}

// Links LINE's playback into the speaker as a program outside the session manager does: links that
// outlive their maker (pw-link's). Port by port in the order of the ports.
bool linkLineToTheSpeaker() {
  const auto dump = testing::GraphDump::take();
  const auto out = dump.ports(dump.node("media.name", "LINE playback"), true);
  const auto in = dump.ports(dump.node("node.name", testing::ScopedSoundCard::speakerName), false);
  if (out.empty() || in.empty()) return false;
  bool linked = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string command = "pw-link " + std::to_string(out[std::min(i, out.size() - 1)]) + " " + std::to_string(in[i]);
    linked = std::system((command + " >/dev/null 2>&1").c_str()) == 0 && linked;
  }
  return linked;
}

// LINE's playback also linked by another program into a sink of its own (links that outlive their
// maker), so that the call goes on when the session manager's links go. Port by port.
bool linkLineToASecondSink() {
  if (std::system("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=second-sink "
                  "media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }' >/dev/null 2>&1") != 0) {
    return false;
  }
  return eventually([] {
    const auto dump = testing::GraphDump::take();
    const auto out = dump.ports(dump.node("media.name", "LINE playback"), true);
    const auto in = dump.ports(dump.node("node.name", "second-sink"), false);
    if (out.empty() || in.size() < 2) return false;
    bool linked = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::string command = "pw-link " + std::to_string(out[std::min(i, out.size() - 1)]) + " " + std::to_string(in[i]);
      linked = std::system((command + " >/dev/null 2>&1").c_str()) == 0 && linked;
    }
    return linked;
  });
}

// The microphone gone mid-call while no session manager runs to link the relay's microphone stream
// to another one: the relay reports it with "capture-error" rather than going on without a near end,
// which the host could not tell from a quiet user.
TEST(RelayRestartTest, AMicrophoneGoneWithNoSessionManagerIsReported) {
  if (!pulseToolsHere()) GTEST_SKIP() << "no PipeWire daemon and its tools to run here";
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  auto soundCard = std::make_unique<testing::ScopedSoundCard>();
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(eventually([&] { return hears(*soundCard, 997); })) << "LINE's tone never reached the speaker";
  ASSERT_TRUE(linkLineToASecondSink()) << testing::GraphDump::take().describeLinks();
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }, 0, 20s));
  ASSERT_TRUE(succeeds(relay, "start-capture", "start"));
  ASSERT_TRUE(relay.waitFor([](const json::Json& l) {
    return l.value("type", "") == "audio-chunk" && l.value("side", "") == "local";
  }));

  const std::size_t from = relay.lines().size();
  ASSERT_TRUE(session.signal("wireplumber", SIGTERM));
  soundCard.reset();
  const auto reported = relay.waitFor([](const json::Json& l) { return l.value("type", "") == "capture-error"; }, from, 20s);
  ASSERT_TRUE(reported) << "the microphone went without a word";
  EXPECT_EQ(relay.lines()[*reported].value("error", ""), "macos_audio_stream_start_failed:-67");
  for (std::size_t i = from; i < *reported; ++i) {
    EXPECT_NE(relay.lines()[i].value("type", ""), "call-state") << "the call ended instead";
  }
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

// Without a session manager nothing links the relay's streams and they get no ports: the start
// fails as a capture start fails, and a mute then leaves LINE's links to the speaker alone.
TEST(RelayRestartTest, WithoutASessionManagerTheCaptureFailsAndLineStaysHeard) {
  if (!pulseToolsHere()) GTEST_SKIP() << "no PipeWire daemon and its tools to run here";
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  testing::ScopedSoundCard soundCard;
  testing::LineCallProcess line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName);
  ASSERT_TRUE(eventually([&] { return hears(soundCard, 997); })) << "LINE's tone never reached the speaker";
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }, 0, 20s));
  // The session manager goes, and its links with it; another program links LINE to the speaker.
  ASSERT_TRUE(session.signal("wireplumber", SIGTERM));
  ASSERT_TRUE(eventually([&] { return !hears(soundCard, 997); }));
  ASSERT_TRUE(linkLineToTheSpeaker());
  ASSERT_TRUE(eventually([&] { return hears(soundCard, 997); })) << testing::GraphDump::take().describeLinks();

  const std::size_t from = relay.lines().size();
  const auto started = acknowledge(relay, {{"type", "start-capture"}, {"commandId", "start"}, {"processId", line.pid()}});
  EXPECT_EQ(started.value("success", true), false) << json::dumpSorted(started);
  EXPECT_TRUE(relay.waitFor([](const json::Json& l) { return l.value("type", "") == "capture-error"; }, from, 1s));
  for (const auto& l : relay.lines()) EXPECT_NE(l.value("type", ""), "capture-ready");
  EXPECT_TRUE(succeeds(relay, "mute-remote-original", "mute"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hears(soundCard, 997)) << "LINE was silenced, window " << i;
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

// The daemon frozen for 12 s during a mute (a stalled machine; SIGSTOP here), with a LINE that may
// not be moved, so the mute removes its links: the mute fails within its bound, and once the daemon
// runs again LINE is heard, and a later mute and unmute still work.
TEST(RelayRestartTest, AMuteWhileTheDaemonIsFrozenFailsInTimeAndGivesLineBack) {
  if (!pulseToolsHere()) GTEST_SKIP() << "no PipeWire daemon and PulseAudio tools to run here";
  PrivateSession session;
  ASSERT_TRUE(session.start()) << "the private session did not start";
  if (!testing::PulseLineCall::serverReachable()) GTEST_SKIP() << "no PulseAudio server in the private session";
  testing::ScopedSoundCard soundCard;
  testing::PulseLineCall line(testing::ScopedSoundCard::speakerName, testing::ScopedSoundCard::microphoneName,
                              testing::PulseLineCall::Moves::refused);
  ASSERT_TRUE(eventually([&] { return hears(soundCard, 997); })) << "LINE's tone never reached the speaker";
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.waitFor([&](const json::Json& l) { return l.value("type", "") == "call-state"; }, 0, 20s));
  ASSERT_TRUE(acknowledge(relay, {{"type", "start-capture"}, {"commandId", "start"}, {"processId", line.pid()}})
                  .value("success", false));

  ASSERT_TRUE(session.signal("pipewire", SIGSTOP));
  const auto frozen = std::chrono::steady_clock::now();
  struct Thaw {
    PrivateSession& session;
    ~Thaw() { session.signal("pipewire", SIGCONT); }
  } thaw{session};
  // The documented bound is 2 s; the rest is the test's own slack.
  const auto muted = acknowledge(relay, {{"type", "mute-remote-original"}, {"commandId", "mute"}}, 4s);
  EXPECT_EQ(json::dumpSorted(muted), R"({"commandId":"mute","commandType":"mute-remote-original",)"
                                     R"("error":"macos_audio_capture_mute_failed:-110","success":false,"type":"command-ack"})");
  std::this_thread::sleep_until(frozen + 12s);
  ASSERT_TRUE(session.signal("pipewire", SIGCONT));
  EXPECT_TRUE(eventually([&] { return hears(soundCard, 997); }))
      << "the undone mute left LINE silent:\n" << testing::GraphDump::take().describeLinks();

  EXPECT_TRUE(succeeds(relay, "mute-remote-original", "mute-again"));
  EXPECT_FALSE(hears(soundCard, 997));
  EXPECT_TRUE(succeeds(relay, "unmute-remote-original", "unmute"));
  EXPECT_TRUE(eventually([&] { return hears(soundCard, 997); })) << testing::GraphDump::take().describeLinks();
  relay.closeInput();
  EXPECT_EQ(relay.waitForExit(), 0);
}

}  // namespace
}  // namespace orvina::relay
