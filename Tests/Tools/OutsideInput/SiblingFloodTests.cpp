// Every reader of outside input, handed one value that holds 400,000 empty objects side by side
// (1.2 MB, within each reader's own bound), as a hostile host or local peer may send it, and then
// an ordinary command: both must come through whole, and about as fast as the same number of
// objects each alone in an array of its own (2 MB), which the JSON library always parsed in linear
// time. Its parse with a callback is quadratic in the siblings: 26 s or more for the siblings even
// optimised, 400 times the yardstick; so a bound of ten times the yardstick, measured under the
// same build and load, and never under 5 s, tells the two apart on any machine. The time per MiB
// itself is measured by json_benchmarks.

#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"
#include "QuvaEmulator/EmulatorApi.h"
#include "QuvaEmulator/RoomEventCheck.h"
#include "Relay/Bridge/CommandReader.h"

#include "Platform/Async/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iomanip>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvina {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSiblings = 400'000;

// "[e,e,...,e]" of kSiblings elements `e`.
std::string arrayOf(std::string_view element) {
  std::string text = "[";
  for (std::size_t index = 0; index < kSiblings; ++index) {
    if (index > 0) text += ',';
    text += element;
  }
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

// How long `read` takes for `value`, on a thread of its own that is let go when it overruns
// `limit` (a reader that does not finish fails its row instead of holding the suite for minutes):
// none then, or when the reader did not hand both commands on whole.
std::optional<std::chrono::duration<double>> timed(const ReaderRow& row, std::shared_ptr<const std::string> value,
                                                   std::chrono::duration<double> limit) {
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread([done, value, read = row.floodThenCommand] { done->set_value(read(*value)); }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << row.name << ": still reading after " << std::fixed << std::setprecision(1) << limit.count() << " s";
    return std::nullopt;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!finished.get()) {
    ADD_FAILURE() << row.name << ": the commands did not come through whole";
    return std::nullopt;
  }
  return took;
}

TEST(SiblingFloodTest, EveryReaderTakesTheNextCommandPromptly) {
  const ReaderRow rows[] = {
      {"video program's standard input", videoStdin},
      {"relay's standard input", relayStdin},
      {"emulator's request bodies", emulatorBody},
      {"emulator bot's room events", botRoomEvent},
  };
  const auto siblings = std::make_shared<const std::string>(arrayOf("{}"));
  const auto alone = std::make_shared<const std::string>(arrayOf("[{}]"));
  for (const auto& row : rows) {
    const auto yardstick = timed(row, alone, 600s);
    if (!yardstick) continue;
    timed(row, siblings, std::max<std::chrono::duration<double>>(10 * *yardstick, 5s));
  }
}

}  // namespace
}  // namespace orvina
