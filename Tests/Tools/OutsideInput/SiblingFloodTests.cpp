// Every reader of outside input, handed one value that holds 600,000 empty objects side by side
// (1.8 MB, within each reader's own bound), as a hostile host or local peer may send it, and then
// an ordinary command: both must come through whole. Parsing is linear in its input, so the reader
// is done in well under a second; a parse quadratic in the siblings (as the JSON library's parse
// with a callback is) takes about a minute here even optimised, so the generous bound below tells
// the two apart on any machine. The time per MiB itself is measured by json_benchmarks.

#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"
#include "QuvaEmulator/EmulatorApi.h"
#include "QuvaEmulator/RoomEventCheck.h"
#include "Relay/Bridge/CommandReader.h"

#include "Platform/Async/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace orvina {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSiblings = 600'000;
constexpr auto kLimit = 30s;

std::string siblings() {
  std::string text = "[";
  for (std::size_t index = 0; index < kSiblings; ++index) text += index == 0 ? "{}" : ",{}";
  return text + "]";
}

// One reader: given the flood value, feeds the reader a command (or event, or body) that carries it
// and then an ordinary one; true when both came through, the flood with all its siblings.
struct ReaderRow {
  const char* name;
  std::function<bool(const std::string& flood)> floodThenCommand;
};

bool videoStdin(const std::string& flood) {
  video::CommandLineBuffer buffer;
  std::vector<video::CommandLine> commands;
  const std::string input = R"({"id":1,"action":"probe","payload":{"flood":)" + flood + "}}\n" +
                            R"({"id":2,"action":"probe"})" + "\n";
  if (!buffer.append(input, commands) || commands.size() != 2) return false;
  return commands[0].object["payload"]["flood"].size() == kSiblings && commands[1].object["id"] == 2;
}

bool relayStdin(const std::string& flood) {
  std::vector<json::Json> delivered;
  relay::CommandLineSplitter splitter([&](json::Json command) { delivered.push_back(std::move(command)); });
  splitter.feed(R"({"type":"hangup","commandId":"1","flood":)" + flood + "}\n" +
                R"({"type":"hangup","commandId":"2"})" + "\n");
  return delivered.size() == 2 && delivered[0]["flood"].size() == kSiblings && delivered[1]["commandId"] == "2";
}

bool emulatorBody(const std::string& flood) {
  emulator::FailureSwitches switches;
  const auto& clock = platform::SystemClock::shared();
  emulator::SessionRegistry sessions(clock);
  emulator::ObjectStore store("bucket", switches, clock);
  emulator::EmulatorApi::Options options;
  options.apiKeys = {"key"};
  emulator::EmulatorApi api(std::move(options), sessions, store, switches, clock);
  const auto call = [&](std::string method, std::string path, std::string body) {
    return api.handle({std::move(method), std::string(emulator::EmulatorApi::kBasePath) + path, {{"X-Api-Key", "key"}},
                       std::move(body)});
  };
  const auto checked = call("POST", "/cos/image/check", R"({"url":"https://bucket/a.png","flood":)" + flood + "}");
  return checked.status == 200 && call("GET", "/cos/sts", {}).status == 200;
}

bool botRoomEvent(const std::string& flood) {
  const std::string runtime = R"({"device_model":"m","os_version":"1","platform":"linux","sdk_version":"1"})";
  const auto flooded = emulator::roomEventViolation(
      R"({"event":"heartbeat","user_id":"u","runtime":)" + runtime + R"(,"flood":)" + flood + "}", "u");
  const auto ordinary = emulator::roomEventViolation(R"({"event":"heartbeat","user_id":"u","runtime":)" + runtime + "}", "u");
  return flooded && flooded->find("flood") != std::string::npos && !ordinary;
}

TEST(SiblingFloodTest, EveryReaderTakesTheNextCommandPromptly) {
  const ReaderRow rows[] = {
      {"video program's standard input", videoStdin},
      {"relay's standard input", relayStdin},
      {"emulator's request bodies", emulatorBody},
      {"emulator bot's room events", botRoomEvent},
  };
  const auto flood = std::make_shared<const std::string>(siblings());
  for (const auto& row : rows) {
    // On a thread of its own, let go if it overruns: a reader that does not finish fails the row
    // instead of holding the suite for minutes.
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    std::thread([done, flood, read = row.floodThenCommand] { done->set_value(read(*flood)); }).detach();
    if (finished.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << row.name << ": still reading after 30 s";
      continue;
    }
    EXPECT_TRUE(finished.get()) << row.name;
  }
}

}  // namespace
}  // namespace orvina
