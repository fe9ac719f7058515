// Both programs of the host, run as the host runs them, against one table: a host that stops
// reading standard output (a pipe, or one end of a socket pair) and floods commands until the
// program stops reading them, then ends the program by closing its input or with SIGTERM. Either
// way the program is gone within a second, whatever it still had to write. A host that closes its
// input and still reads gets an answer to every command it wrote before the close, in order.

#include "Support/RelayProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvina::testing {
namespace {

using namespace std::chrono_literals;
using relay::testing::RelayProcess;
using json = orvina::json::Json;

struct Program {
  const char* name;
  const char* executable;
  // Makes the program answer one line: ready to be flooded.
  json (*greeting)();
  bool (*answered)(const json& line);
  json (*command)(std::size_t n);
  // A command that gets one reply each, and which command a line answers (-1 for other lines).
  json (*answered_command)(std::size_t n);
  long (*answers)(const json& line);
  // How many of those a host that reads sends in one go before it closes.
  std::size_t burst;
};

const Program kVideo{
    "OrvinaQuvaVideo",
    ORVINA_VIDEO_PROGRAM,
    [] { return json{{"id", "hello"}, {"action", "probe"}}; },
    [](const json& line) { return line.value("id", json()) == "hello"; },
    [](std::size_t n) { return json{{"id", n}, {"action", "nope"}}; },
    [](std::size_t n) { return json{{"id", n}, {"action", "probe"}}; },
    [](const json& line) { return line.contains("id") && line.at("id").is_number_unsigned() ? long(line.at("id")) : -1L; },
    1000,
};
const Program kRelay{
    "CallAudioRelay",
    CALL_AUDIO_RELAY_PATH,
    [] { return json(); },  // it announces itself
    [](const json& line) {
      const std::string type = line.value("type", "");
      return type == "bridge-ready" || type == "bridge-error";
    },
    [](std::size_t n) { return json{{"type", "mute-input"}, {"commandId", "flood-" + std::to_string(n)}}; },
    [](std::size_t n) { return json{{"type", "mute-input"}, {"commandId", "flood-" + std::to_string(n)}}; },
    [](const json& line) {
      const std::string id = line.value("commandId", "");
      return line.value("type", "") == "command-ack" && id.starts_with("flood-") ? std::stol(id.substr(6)) : -1L;
    },
    5000,
};

struct Ending {
  const char* name;
  RelayProcess::Output output;
  bool terminate;  // SIGTERM, or else the close of standard input
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

// The programs run here without a sanitizer's leak check at their exit: its scan of the heap would
// count as exit time (their leaks are checked by every other test that runs them).
class HostChannelProgramTest : public ::testing::TestWithParam<std::tuple<Program, Ending>> {
 protected:
  void SetUp() override {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    if (inherited) saved_ = inherited;
    ::setenv("ASAN_OPTIONS", (saved_.value_or("") + (saved_ ? ":" : "") + "detect_leaks=0").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_P(HostChannelProgramTest, AHostThatStopsReadingEndsTheProgramWithinASecond) {
  const auto& [program, ending] = GetParam();
  RelayProcess process({}, ending.output, program.executable);
  ASSERT_GT(process.pid(), 0);
  if (const auto greeting = program.greeting(); !greeting.is_null()) process.send(greeting);
  const auto answer = process.waitFor(program.answered, 0, 30s);
  ASSERT_TRUE(answer) << "the program never answered";
  if (process.lines()[*answer].value("type", "") == "bridge-error") {
    GTEST_SKIP() << "PipeWire is not reachable (scripts/test.sh starts a daemon)";
  }

  process.setReading(false);
  constexpr std::size_t offered = 200'000;
  const std::size_t sent = process.flood(program.command, offered);
  ASSERT_LT(sent, offered) << "the program read every command of a host that does not read";

  const auto ended = std::chrono::steady_clock::now();
  if (ending.terminate) {
    process.signal(SIGTERM);
  } else {
    process.closeInput();
  }
  const int status = process.waitForExit(10s);
  const auto exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
  RecordProperty("exitMs", int(exitMs.count()));
  EXPECT_NE(status, -1) << "still running 10 s after the host ended it";
  EXPECT_LT(exitMs, 1s) << "the host ended it " << exitMs.count() << " ms before it exited";
}

// How a host that reads the replies sends its commands before it closes its input.
struct Burst {
  const char* name;
  bool pauseFirst;  // stops reading while it floods until the program holds back, then reads again
};

void PrintTo(const Burst& burst, std::ostream* out) { *out << burst.name; }

class ReadingHostTest : public ::testing::TestWithParam<std::tuple<Program, Burst>> {};

// The close comes while the program still holds commands back, read or unread: the pipe reports
// its writer's close at once, with the commands still in it.
TEST_P(ReadingHostTest, EveryCommandWrittenBeforeTheCloseIsAnsweredInOrder) {
  const Program& program = std::get<0>(GetParam());
  const Burst& burst = std::get<1>(GetParam());
  RelayProcess process({}, RelayProcess::Output::pipe, program.executable);
  ASSERT_GT(process.pid(), 0);
  if (const auto greeting = program.greeting(); !greeting.is_null()) process.send(greeting);
  const auto answer = process.waitFor(program.answered, 0, 30s);
  ASSERT_TRUE(answer) << "the program never answered";
  if (process.lines()[*answer].value("type", "") == "bridge-error") {
    GTEST_SKIP() << "PipeWire is not reachable (scripts/test.sh starts a daemon)";
  }
  const auto answers = [&] {
    std::vector<long> indexes;
    for (const auto& line : process.lines()) {
      if (const long index = program.answers(line); index >= 0) indexes.push_back(index);
    }
    return indexes;
  };

  std::size_t sent = 0;
  if (burst.pauseFirst) {
    process.setReading(false);
    sent = process.flood(program.answered_command, 200'000);
    ASSERT_LT(sent, 200'000u) << "the program read every command of a host that does not read";
    // The host reads again, and closes as soon as the replies move.
    const std::size_t before = process.lines().size();
    process.setReading(true);
    ASSERT_TRUE(process.waitFor([](const json&) { return true; }, before, 30s)) << "no reply after the pause";
  } else {
    sent = process.flood(program.answered_command, program.burst, 60s);
    ASSERT_EQ(sent, program.burst);
  }
  process.closeInput();
  EXPECT_EQ(process.waitForExit(120s), 0);
  const auto indexes = answers();
  RecordProperty("sent", int(sent));
  RecordProperty("answered", int(indexes.size()));
  EXPECT_EQ(indexes.size(), sent) << "commands written before the close went unanswered";
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    ASSERT_EQ(indexes[i], long(i)) << "out of order";
  }
}

std::string burstName(const ::testing::TestParamInfo<std::tuple<Program, Burst>>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
  for (char& c : name) {
    if (c == ' ' || c == ',') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ReadingHostTest,
                         ::testing::Combine(::testing::Values(kVideo, kRelay),
                                            ::testing::Values(Burst{"reading_all_along", false},
                                                              Burst{"reading_again_after_a_pause", true})),
                         burstName);

std::string rowName(const ::testing::TestParamInfo<std::tuple<Program, Ending>>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
  for (char& c : name) {
    if (c == ' ' || c == ',') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, HostChannelProgramTest,
    ::testing::Combine(::testing::Values(kVideo, kRelay),
                       ::testing::Values(Ending{"pipe_end_of_input", RelayProcess::Output::pipe, false},
                                         Ending{"socket_end_of_input", RelayProcess::Output::socket, false},
                                         Ending{"socket_SIGTERM", RelayProcess::Output::socket, true})),
    rowName);

}  // namespace
}  // namespace orvina::testing
