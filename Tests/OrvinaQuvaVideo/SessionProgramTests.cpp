// The main road through the real program: OrvinaQuvaVideo on the synthetic camera, started over
// pipes against the real quva-emulator (HTTPS with its own authority, its object store, the
// loopback RTC hub and its bot), from the host's "start" to generated frames on descriptor 3.

#include "OrvinaQuvaVideo/Support/FramePackets.h"
#include "OrvinaQuvaVideo/Support/VideoProcess.h"
#include "Support/EmulatorProcess.h"
#include "Support/ThreadLimit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvina::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A 16x16 PNG, as a host sends its reference picture.
constexpr const char* kReference =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mO4Y6NBEmIY1TCqYfhqAADTxkAQcV55"
    "JAAAAABJRU5ErkJggg==";

class SessionProgramTest : public ::testing::Test {
 protected:
  SessionProgramTest()
      : emulator_(QUVA_EMULATOR_PROGRAM, {}),
        folder_(std::filesystem::temp_directory_path() / ("video-session-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    environment_ = {{"QUVA_SYNTHETIC_CAMERA", "1"}, {"QUVA_USER_DEFAULTS_FILE", (folder_ / "defaults.json").string()}};
    for (const auto& [name, value] : emulator_.startup().at("environment").items()) environment_[name] = value;
    program_.emplace(std::vector<std::string>{}, true, environment_);
  }

  ~SessionProgramTest() override {
    program_.reset();
    std::filesystem::remove_all(folder_);
  }

  void send(const json& command) { ASSERT_TRUE(program_->write(command.dump() + "\n")); }

  // Reads standard output up to the reply to `id`; reports on the way are kept.
  json replyTo(const std::string& id, std::chrono::milliseconds limit = 60s) {
    while (auto line = program_->readLine(limit)) {
      auto object = json::parse(*line);
      if (object.contains("event")) {
        reports_.push_back(object);
      } else if (object.value("id", json()) == id) {
        return object;
      }
    }
    ADD_FAILURE() << "no reply to " << id;
    return json();
  }

  // The next packet of descriptor 3.
  std::optional<ParsedPacket> nextPacket(std::chrono::milliseconds limit = 30s) {
    auto lengths = program_->readFrameBytes(8, limit);
    if (!lengths) return std::nullopt;
    const std::size_t rest = std::size_t(littleEndian32(lengths->data())) + littleEndian32(lengths->data() + 4);
    auto body = program_->readFrameBytes(rest, limit);
    if (!body) return std::nullopt;
    lengths->insert(lengths->end(), body->begin(), body->end());
    return parsePacket(*lengths);
  }

  // Starts the session "host-session-1" on the emulator; the reply to the start.
  json start() {
    const std::string apiKey = emulator_.startup().at("api_keys").at(0);
    send({{"id", "s"},
          {"action", "start"},
          {"payload",
           {{"provider", "quva"},
            {"videoModel", "q2.1"},
            {"sessionId", "host-session-1"},
            {"generation", 1},
            {"temporaryApiKey", apiKey},
            {"imageData", kReference}}}});
    return replyTo("s");
  }

  quva::testing::EmulatorProcess emulator_;
  std::filesystem::path folder_;
  VideoProcess::Environment environment_;
  std::optional<VideoProcess> program_;
  std::vector<json> reports_;
};

// The program comes up with six threads; a session needs more (the SDK's runtime, the RTC engine's
// five). A "start" that cannot make them is answered with the error, and the program goes on: the
// next command is answered, and a stop finds nothing left running. Each limit runs out at another
// step of the start; the failure line names the missing thread wherever it was, never the
// certificate file that happens to be set.
TEST_F(SessionProgramTest, AStartWithoutThreadsLeftAnswersItsErrorAndTheProgramGoesOn) {
  if (!canLimitThreads()) GTEST_SKIP() << "a thread limit needs root, to run the program as a user of its own";
  // The program runs as another user: its files go to a folder of that user, with a copy of the
  // emulator's authority (whose own folder is private).
  const auto home = folder_ / "limited";
  std::filesystem::create_directories(home);
  std::filesystem::copy_file(emulator_.authorityFile(), home / "authority.pem");
  for (const auto& path : {home, home / "authority.pem"}) {
    ASSERT_EQ(::chown(path.c_str(), threadLimitedUser(), threadLimitedUser()), 0);
  }
  auto environment = environment_;
  environment["HOME"] = home.string();
  environment["QUVA_USER_DEFAULTS_FILE"] = (home / "defaults.json").string();
  environment["QUVA_EXTRA_CA_FILE"] = (home / "authority.pem").string();
  for (const int threads : {7, 8, 10}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    program_.emplace(std::vector<std::string>{}, true, environment, OutputPipe{.keepErrors = true},
                     threadLimitLauncher(threads));

    const auto started = start();
    EXPECT_EQ(started, (json{{"id", "s"}, {"error", "native_video_failed"}}));
    send({{"id", "p"}, {"action", "probe"}});
    EXPECT_TRUE(replyTo("p").contains("result"));
    send({{"id", "x"}, {"action", "stop"}});
    EXPECT_EQ(replyTo("x", 10s)["result"], (json{{"stopped", true}}));
    const auto errors = program_->errorOutput();
    EXPECT_NE(errors.find("Command \"start\" failed"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("QUVA_EXTRA_CA_FILE"), std::string::npos) << errors;
    program_.reset();
  }
}

TEST_F(SessionProgramTest, StartOnTheSyntheticCameraBringsGeneratedFramesToDescriptor3) {
  const auto started = start();
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const auto& result = started["result"];
  EXPECT_EQ(result["started"], true);
  EXPECT_EQ(result["sourceGeometry"], (json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(result["streamSetting"], (json{{"width", 1920}, {"height", 1080}, {"fps", 30}}));
  EXPECT_EQ(result["sdkVersion"], "1.1.0");
  const std::string upstream = result.value("upstreamId", "");
  EXPECT_FALSE(upstream.empty());
  EXPECT_NE(upstream, "host-session-1");

  // Generated frames of a landscape session; small camera copies beside them.
  bool sawRemote = false;
  bool sawInput = false;
  for (int packets = 0; packets < 400 && !(sawRemote && sawInput); ++packets) {
    const auto packet = nextPacket();
    ASSERT_TRUE(packet) << "descriptor 3 ended";
    const auto& header = packet->header;
    EXPECT_EQ(header["sessionId"], "host-session-1");
    if (header["kind"] == "remote") {
      sawRemote = true;
      EXPECT_GT(header["width"].get<int>(), header["height"].get<int>());
      EXPECT_EQ(packet->pixels.size(), std::size_t(header["stride"].get<int>()) * header["height"].get<int>());
      EXPECT_EQ(header["cameraMuted"], false);
    } else if (header["kind"] == "input") {
      sawInput = true;
      EXPECT_LE(std::max(header["width"].get<int>(), header["height"].get<int>()), 384);
    }
  }
  EXPECT_TRUE(sawRemote && sawInput);

  send({{"id", "x"}, {"action", "stop"}});
  EXPECT_EQ(replyTo("x", 10s)["result"], (json{{"stopped", true}}));
  std::vector<std::string> types;
  for (const auto& report : reports_) types.push_back(report["type"]);
  ASSERT_FALSE(types.empty());
  EXPECT_NE(std::find(types.begin(), types.end(), "result-ready"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "source-health"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "rtc-failed"), types.end());

  // A host reads descriptor 3 until it closes: a packet that was being written when the test last
  // read would otherwise hold the program's frame writer, and with it the exit.
  program_->closeInput();
  const auto drainUntil = std::chrono::steady_clock::now() + 20s;
  while (program_->readSomeFrameBytes(1s) && std::chrono::steady_clock::now() < drainUntil) {
  }
  EXPECT_EQ(program_->waitForExit(20s), 0);
}

// A host that stops reading descriptor 3 while a frame is being written to it, then closes the
// program's input: the program still exits, without the rest of that frame.
TEST_F(SessionProgramTest, AHostThatStopsReadingDescriptor3CannotHoldTheExit) {
  ASSERT_TRUE(start().contains("result"));
  // Once less room is left in the pipe than any frame packet takes (the smallest, a camera copy of
  // 384 x 216, takes over 300 KB), the next frame waits for a reader that never comes. Reports on
  // standard output are read meanwhile.
  const auto full = [&] { return program_->frameChannelPipeSize() - program_->frameBytesWaiting() < 64 * 1024; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!full() && std::chrono::steady_clock::now() < deadline) program_->readLine(100ms);
  ASSERT_TRUE(full()) << program_->frameBytesWaiting() << " of " << program_->frameChannelPipeSize() << " bytes";
  program_->closeInput();
  EXPECT_EQ(program_->waitForExit(20s), 0);
}

}  // namespace
}  // namespace orvina::testing
