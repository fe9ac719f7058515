#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "OrvinaQuvaVideo/Host/CommandLineBuffer.h"
#include "OrvinaQuvaVideo/Host/CommandStream.h"
#include "OrvinaQuvaVideo/Host/HostLoop.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "OrvinaQuvaVideo/Host/NativeHost.h"
#include "Platform/Logging/LogSink.h"
#include "Support/AsyncTestSupport.h"
#include "OrvinaQuvaVideo/Support/HostFixture.h"
#include "OrvinaQuvaVideo/Support/PipePair.h"
#include "Platform/Logging/LogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <string>
#include <vector>

namespace orvina::video {
namespace {

using json::Json;
using testing::PipePair;
using testing::runUntilIdle;
using testing::start;

// ---- Lines to command objects ------------------------------------------------------------------

struct LineCase {
  const char* name;
  std::string input;
  std::vector<Json> expected;
};

std::vector<Json> feed(const std::vector<std::string>& chunks) {
  CommandLineBuffer buffer;
  std::vector<CommandLine> lines;
  for (const auto& chunk : chunks) EXPECT_TRUE(buffer.append(chunk, lines));
  std::vector<Json> commands;
  for (auto& line : lines) commands.push_back(std::move(line.object));
  return commands;
}

TEST(CommandLineBufferTest, SplitsLinesAndDropsAnythingButObjectsWholeOrByteByByte) {
  const std::vector<LineCase> cases = {
      {"two objects in one read", "{\"id\":1}\n{\"id\":2}\n", {Json{{"id", 1}}, Json{{"id", 2}}}},
      {"carriage return is white space", "{\"id\":1}\r\n", {Json{{"id", 1}}}},
      {"empty line, array, bare value, broken JSON", "\n[1]\n5\n{\"id\":\n\"x\"\n", {}},
      {"unterminated last line waits", "{\"id\":1}\n{\"id\":2}", {Json{{"id", 1}}}},
      {"a NUL byte and garbage after the object", std::string("{\"id\":1}\0garbage\n{\"id\":2}\n", 26), {Json{{"id", 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed({c.input}), c.expected);
    std::vector<std::string> bytes;
    for (const char b : c.input) bytes.emplace_back(1, b);
    EXPECT_EQ(feed(bytes), c.expected);
  }
}

TEST(CommandLineBufferTest, EndsInputOnlyPastEightMebibytesBufferedAfterARead) {
  CommandLineBuffer buffer;
  std::vector<CommandLine> commands;
  const std::string almost(CommandLineBuffer::kMaximumBufferedBytes - 1, 'x');
  EXPECT_TRUE(buffer.append(almost, commands));
  EXPECT_TRUE(buffer.append("x", commands));  // exactly at the bound
  EXPECT_EQ(buffer.bufferedBytes(), CommandLineBuffer::kMaximumBufferedBytes);

  CommandLineBuffer overflowing;
  // The bound is tested before lines are taken out: a complete line in the same read is lost too.
  const std::string line = "{\"id\":1}\n";
  EXPECT_TRUE(overflowing.append(std::string(CommandLineBuffer::kMaximumBufferedBytes - line.size(), ' '), commands));
  EXPECT_FALSE(overflowing.append(line + "y", commands));
  EXPECT_TRUE(commands.empty());
}

// Takes the next command of `stream`, running `io` until it comes.
std::optional<CommandStream::Command> take(boost::asio::io_context& io, CommandStream& stream) {
  auto next = start(io, stream.next());
  while (!next->done) runUntilIdle(io);
  return std::move(*next->value);
}

TEST(CommandStreamTest, RoomEndsAtTheBoundOfPendingCommandsAndReturnsAsOneIsTaken) {
  boost::asio::io_context io;
  int rung = 0;
  CommandStream stream([&rung] { ++rung; });
  for (int id = 0; id < int(CommandStream::kMaxPendingCommands); ++id) {
    ASSERT_TRUE(stream.hasRoom(10)) << id;
    stream.push(Json{{"id", id}}, 10);
  }
  EXPECT_FALSE(stream.hasRoom(10)) << "one command over the bound waits";
  EXPECT_EQ(take(io, stream)->object, (Json{{"id", 0}}));
  EXPECT_GT(rung, 0) << "the reader is woken";
  ASSERT_TRUE(stream.hasRoom(10));
  stream.push(Json{{"id", int(CommandStream::kMaxPendingCommands)}}, 10);
  stream.finish();
  for (int id = 1; id <= int(CommandStream::kMaxPendingCommands); ++id) {
    EXPECT_EQ(take(io, stream)->object, (Json{{"id", id}}));
  }
  EXPECT_FALSE(take(io, stream).has_value());
}

// The byte bound counts what the program holds, not only what waits: a taken command keeps its
// share until its hold is given back, and only then may the next long line come in.
TEST(CommandStreamTest, RoomForALongLineReturnsOnlyWhenHeldBytesAreGivenBack) {
  boost::asio::io_context io;
  int rung = 0;
  CommandStream stream([&rung] { ++rung; });
  constexpr std::size_t kLong = CommandStream::kMaxHeldBytes / 2;
  for (int id = 0; id < 2; ++id) {
    ASSERT_TRUE(stream.hasRoom(kLong)) << id;
    stream.push(Json{{"id", id}}, kLong);
  }
  std::vector<CommandStream::Command> taken;
  for (int id = 0; id < 2; ++id) taken.push_back(std::move(*take(io, stream)));
  EXPECT_EQ(stream.heldBytes(), 2 * kLong);
  EXPECT_FALSE(stream.hasRoom(kLong)) << "taken, not yet answered: the third waits";
  const int rungBefore = rung;
  taken.erase(taken.begin());  // the first command has answered
  EXPECT_GT(rung, rungBefore) << "the reader is woken";
  ASSERT_TRUE(stream.hasRoom(kLong));
  stream.push(Json{{"id", 2}}, kLong);
  auto third = take(io, stream);
  EXPECT_EQ(third->object, (Json{{"id", 2}}));
  taken.clear();
  third.reset();
  EXPECT_EQ(stream.heldBytes(), 0u);
}

// ---- The writer of standard output --------------------------------------------------------------

TEST(NativeControlOutputTest, WritesSortedCompactLinesAndDropsUnwritableObjects) {
  PipePair pipe;
  NativeControlOutput output(pipe.writeEnd());
  output.send(Json{{"b", 1}, {"a", Json{{"d", true}, {"c", nullptr}}}});
  output.send(Json{{"x", std::numeric_limits<double>::infinity()}});
  output.send(Json{{"x", std::string("\xff")}});
  output.report("result-ready", Json{{"sessionId", "s"}, {"generation", 2}});
  EXPECT_EQ(pipe.readAvailable(),
            "{\"a\":{\"c\":null,\"d\":true},\"b\":1}\n"
            "{\"event\":\"report\",\"generation\":2,\"sessionId\":\"s\",\"type\":\"result-ready\"}\n");
}

// Every line of `text`, parsed; a line that is not JSON fails the test.
std::vector<Json> parsedLines(const std::string& text) {
  std::vector<Json> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = json::parse(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(line) << "a cut or glued line: " << text.substr(start, std::min<std::size_t>(end - start, 80));
    if (line) lines.push_back(std::move(*line));
  }
  return lines;
}

// Reads `pipe` until `count` lines (after `skip` filler bytes) have come; what came.
std::string readLines(PipePair& pipe, std::size_t count, std::size_t skip = 0) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::size_t(std::count(text.begin() + std::ptrdiff_t(std::min(skip, text.size())), text.end(), '\n')) < count &&
         std::chrono::steady_clock::now() < deadline) {
    text += pipe.readAvailable();
  }
  return text.substr(std::min(skip, text.size()));
}

// A host may hand over a non-blocking descriptor and read late: every reply still arrives, whole
// and in order, once it reads.
TEST(NativeControlOutputTest, ANonBlockingDescriptorThatFillsUpLosesAndCutsNoLine) {
  PipePair pipe;
  pipe.makeWriteEndNonBlocking();
  NativeControlOutput output(pipe.writeEnd());
  constexpr int kReplies = 300;  // about 300 KB: several times what the pipe holds
  for (int id = 0; id < kReplies; ++id) output.send(Json{{"id", std::string(1000, 'a' + id % 26)}, {"result", id}});
  const auto lines = parsedLines(readLines(pipe, kReplies));
  ASSERT_EQ(lines.size(), std::size_t(kReplies));
  for (int id = 0; id < kReplies; ++id) EXPECT_EQ(lines[std::size_t(id)]["result"], id);
}

// While the host is behind, replies and one-time reports all wait; of the periodic reports only the
// newest of each type is kept, and it comes after what was sent before it.
TEST(NativeControlOutputTest, ABehindHostGetsEveryReplyAndOnlyTheNewestPeriodicReports) {
  PipePair pipe;
  pipe.makeWriteEndNonBlocking();
  const std::size_t filler = pipe.fill();
  NativeControlOutput output(pipe.writeEnd());
  output.send(Json{{"id", 1}, {"result", true}});
  output.report("source-health", Json{{"receivedAtMs", 1}});
  output.report("native-statistics", Json{{"decodeFps", 10}});
  output.report("result-stale", Json{{"sessionId", "s"}});
  output.report("source-health", Json{{"receivedAtMs", 2}});
  output.send(Json{{"id", 2}, {"result", true}});
  output.report("native-statistics", Json{{"decodeFps", 20}});
  output.report("result-ready", Json{{"sessionId", "s"}});
  output.report("source-health", Json{{"receivedAtMs", 3}});
  EXPECT_GT(output.waitingBytes(), 0u);
  const auto lines = parsedLines(readLines(pipe, 6, filler));
  const std::vector<Json> expected = {
      Json{{"id", 1}, {"result", true}},
      Json{{"event", "report"}, {"type", "result-stale"}, {"sessionId", "s"}},
      Json{{"id", 2}, {"result", true}},
      Json{{"event", "report"}, {"type", "native-statistics"}, {"decodeFps", 20}},
      Json{{"event", "report"}, {"type", "result-ready"}, {"sessionId", "s"}},
      Json{{"event", "report"}, {"type", "source-health"}, {"receivedAtMs", 3}},
  };
  EXPECT_EQ(lines, expected);
}

// The bound holds back the command reader (no room) while that many bytes of replies wait, and
// gives room back, ringing the reader, once the host has read them; a send never waits.
TEST(NativeControlOutputTest, RoomEndsWhileTheBoundIsReachedAndSendNeverWaits) {
  PipePair pipe;
  const std::size_t filler = pipe.fill();  // a blocking descriptor, full
  std::atomic<int> returned{0};
  NativeControlOutput output(pipe.writeEnd(), 1000, [&returned] { ++returned; });
  EXPECT_TRUE(output.hasRoom());
  // Whichever line the writer's thread has taken, at least 4000 bytes wait in the queue.
  const std::string id(2000, 'x');
  for (int n = 0; n < 3; ++n) output.send(Json{{"id", id}, {"result", n}});
  EXPECT_GE(output.waitingBytes(), 6000u);
  EXPECT_FALSE(output.hasRoom());
  const auto lines = parsedLines(readLines(pipe, 3, filler));
  ASSERT_EQ(lines.size(), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(lines[std::size_t(n)]["result"], n);
  EXPECT_TRUE(output.hasRoom());
  EXPECT_GT(returned, 0);
  // The writer's thread counts the last bytes written once its write has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output.waitingBytes() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(output.waitingBytes(), 0u);
}

// One-time reports wait within a bound in bytes while the host is behind: beyond it the oldest
// go, the newest arrive in order, every reply arrives, and the stall is logged once.
TEST(NativeControlOutputTest, OneTimeReportsWaitWithinABoundInBytes) {
  PipePair pipe;
  const std::size_t filler = pipe.fill();
  const auto log = std::make_shared<platform::CapturingLogSink>();
  platform::setProcessLogSink(log);
  {
    NativeControlOutput output(pipe.writeEnd());
    constexpr int kReports = 2000;  // about 160 KB: more than the bound
    for (int n = 0; n < kReports; ++n) {
      output.report(n % 2 == 0 ? "result-stale" : "result-ready", Json{{"sessionId", "s"}, {"generation", n}});
      if (n % 500 == 0) output.send(Json{{"id", n}, {"result", true}});
    }
    // The reports within their bound, the replies, and the line the writer's thread holds.
    EXPECT_LE(output.waitingBytes(), NativeControlOutput::kReportBytes + 4 * 30 + 100);
    output.send(Json{{"id", "last"}, {"result", true}});
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find(R"("id":"last")") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      text += pipe.readAvailable();
    }
    const auto lines = parsedLines(text.substr(std::min(filler, text.size())));
    std::vector<int> replies;
    std::vector<int> generations;
    for (const auto& line : lines) {
      if (line.contains("result") && line["id"].is_number()) replies.push_back(line["id"]);
      if (line.contains("event")) generations.push_back(line["generation"]);
    }
    EXPECT_EQ(replies, (std::vector<int>{0, 500, 1000, 1500}));
    ASSERT_FALSE(generations.empty());
    EXPECT_LT(generations.size(), std::size_t(kReports));
    EXPECT_TRUE(std::is_sorted(generations.begin(), generations.end()));
    EXPECT_EQ(generations.back(), kReports - 1);
    EXPECT_EQ(lines.back(), (Json{{"id", "last"}, {"result", true}}));
  }
  platform::setProcessLogSink(nullptr);
  const auto texts = log->texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find("reports were dropped") != std::string::npos; }),
            1);
}

// The exit's grace is a bound: a host that never reads does not hold the close.
TEST(NativeControlOutputTest, CloseAbandonsWhatTheHostDoesNotReadAndSendsNothingAfter) {
  PipePair pipe;
  pipe.fill();
  NativeControlOutput output(pipe.writeEnd());
  output.send(Json{{"id", 1}});
  output.close(std::chrono::milliseconds(0));
  EXPECT_FALSE(output.hasRoom());
  output.send(Json{{"id", 2}});
  EXPECT_EQ(output.waitingBytes(), 0u) << "abandoned";
}

// ---- The command object -------------------------------------------------------------------------

class NativeHostTest : public testing::HostFixture {
 protected:
  NativeHostTest() { platform::setProcessLogSink(logs); }
  ~NativeHostTest() override { platform::setProcessLogSink(nullptr); }

  const std::shared_ptr<platform::CapturingLogSink> logs = std::make_shared<platform::CapturingLogSink>();

  std::string handle(const std::string& line) {
    auto done = start(io, host->handle(*json::parse(line)));
    runUntilIdle(io);
    EXPECT_TRUE(done->done);
    return stdoutPipe.readAvailable();
  }
};

// Each failed command gets the one generic reply, and standard error gets one line with its reason.
TEST_F(NativeHostTest, AnswersTheCommandTable) {
  struct Case {
    const char* name;
    const char* command;
    const char* reply;   // empty: no reply at all
    const char* logged;  // the line on standard error; empty: none
  };
  const std::vector<Case> cases = {
      {"no id", R"({"action":"probe"})", "", ""},
      {"action not a string", R"({"id":"a","action":5})", "", ""},
      {"unknown action", R"({"id":"a","action":"nope"})", R"({"error":"native_video_failed","id":"a"})",
       R"(Command "nope" failed (invalidCommand): unknown action)"},
      {"action names are case-sensitive", R"({"id":1,"action":"Probe"})", R"({"error":"native_video_failed","id":1})",
       R"(Command "Probe" failed (invalidCommand): unknown action)"},
      {"payload not an object counts as empty", R"({"id":[1],"action":"original-preview","payload":"x"})",
       R"({"id":[1],"result":{"capturedAtMs":null,"image":""}})", ""},
      {"preview of another preview is refused", R"({"id":2,"action":"original-preview","payload":{"previewId":"p"}})",
       R"({"error":"native_video_failed","id":2})",
       R"(Command "original-preview" failed (invalidCommand): payload "previewId" names another preview)"},
      {"preview stop of another preview", R"({"id":3,"action":"camera-preview-stop","payload":{"previewId":"p"}})",
       R"({"id":3,"result":{"stopped":false}})", ""},
      {"preview stop without an id", R"({"id":4,"action":"preview-stop"})", R"({"id":4,"result":{"stopped":true}})", ""},
      {"stop", R"({"id":null,"action":"stop"})", R"({"id":null,"result":{"stopped":true}})", ""},
      {"camera mute before a session", R"({"id":5,"action":"camera-mute","payload":{"muted":true}})",
       R"({"error":"native_video_failed","id":5})", R"(Command "camera-mute" failed (invalidCommand): no session's camera runs)"},
      {"cameras: the default first, our own virtual camera never",
       R"({"id":6,"action":"cameras"})",
       R"({"id":6,"result":[)"
       R"({"deviceId":"default","id":"default","kind":"videoinput","label":"Synthetic Test Camera","name":"Synthetic Test Camera"},)"
       R"({"deviceId":"synthetic-camera","id":"synthetic-camera","kind":"videoinput","label":"Synthetic Test Camera","name":"Synthetic Test Camera"},)"
       R"({"deviceId":"hand-camera","id":"hand-camera","kind":"videoinput","label":"Hand Camera","name":"Hand Camera"}]})",
       ""},
      {"input delay without a source", R"({"id":7,"action":"input-delay","payload":{"delayMs":0}})",
       R"({"error":"native_video_failed","id":7})", R"(Command "input-delay" failed (invalidCommand): no camera runs)"},
      {"preview start without an id", R"({"id":8,"action":"camera-preview-start"})",
       R"({"error":"native_video_failed","id":8})",
       R"(Command "camera-preview-start" failed (invalidCommand): payload "previewId" is missing or not a string)"},
      {"a refused start", R"({"id":9,"action":"start","payload":{"provider":"other","temporaryApiKey":"hk-0123456789"}})",
       R"({"error":"native_video_failed","id":9})",
       R"(Command "start" failed (invalidCommand): payload "provider" is missing or not "quva")"},
      {"a start without its key",
       R"({"id":10,"action":"start","payload":{"provider":"quva","videoModel":"q2.1","sessionId":"s","generation":1}})",
       R"({"error":"native_video_failed","id":10})",
       R"(Command "start" failed (invalidCommand): payload "temporaryApiKey" is missing or not a non-empty string)"},
      {"a start with its generation as text",
       R"({"id":11,"action":"start","payload":{"provider":"quva","videoModel":"q2.1","sessionId":"s","generation":"1"}})",
       R"({"error":"native_video_failed","id":11})",
       R"(Command "start" failed (invalidCommand): payload "generation" is missing or not an integer)"},
      {"a reference without a session", R"({"id":12,"action":"reference","payload":{"imageData":""}})",
       R"({"error":"native_video_failed","id":12})", R"(Command "reference" failed (unavailable): no session runs)"},
      {"an adaptive delay without a source", R"({"id":13,"action":"input-delay-adaptive","payload":{"delayMs":0}})",
       R"({"error":"native_video_failed","id":13})",
       R"(Command "input-delay-adaptive" failed (invalidCommand): no camera runs)"},
      {"a key the host sent earlier, placed in the action", R"({"id":14,"action":" hk-0123456789"})",
       R"({"error":"native_video_failed","id":14})", R"(Command " <redacted>" failed (invalidCommand): unknown action)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    EXPECT_EQ(handle(c.command), c.reply[0] ? std::string(c.reply) + "\n" : std::string());
    EXPECT_EQ(logs->texts(), c.logged[0] ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

// Beside a running session, what would start another one is refused, each with its reason.
TEST_F(NativeHostTest, ARefusalBesideARunningSessionSaysWhy) {
  ASSERT_TRUE(json::parse(handle(startLine()))->contains("result"));
  const struct {
    const char* command;
    const char* logged;
  } cases[] = {
      {R"({"id":1,"action":"start","payload":{}})", R"(Command "start" failed (invalidCommand): a session already runs)"},
      {R"({"id":2,"action":"camera-preview-start","payload":{"previewId":"p"}})",
       R"(Command "camera-preview-start" failed (invalidCommand): a session runs)"},
      {R"({"id":3,"action":"input-delay-adaptive","payload":{"videoSessionId":"other","generation":3,"delayMs":0}})",
       R"(Command "input-delay-adaptive" failed (invalidCommand): the payload names another session)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    logs->clear();
    EXPECT_NE(handle(c.command).find("native_video_failed"), std::string::npos);
    EXPECT_EQ(logs->texts(), std::vector<std::string>{c.logged});
  }
}

TEST_F(NativeHostTest, ProbeReportsVersionModelAndA40DigitCommit) {
  const auto reply = json::parse(handle(R"({"id":7,"action":"probe"})"));
  ASSERT_TRUE(reply);
  const auto& result = (*reply)["result"];
  EXPECT_EQ(result["version"], "1.1.0");
  EXPECT_EQ(result["videoModel"], "q2.1");
  EXPECT_EQ(result["native"], true);
  EXPECT_EQ(result["externalFrames"], true);
  const auto commit = result["sdkCommit"].get<std::string>();
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(NativeHostTest, ASecondStopJoinsTheRunningOneAndALaterStopRunsAgain) {
  auto first = start(io, host->stop());
  auto second = start(io, host->stop());
  runUntilIdle(io);
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(host->revision(), 1u);
  auto third = start(io, host->stop());
  runUntilIdle(io);
  EXPECT_TRUE(third->done);
  EXPECT_EQ(host->revision(), 2u);
  EXPECT_EQ(host->referenceRevision(), 2u);
}

TEST_F(NativeHostTest, TheLoopAnswersEveryCommandInOrderThenStopsAtTheEndOfInput) {
  CommandStream commands;
  auto loop = start(io, runHostLoop(*host, commands));
  commands.push(Json{{"id", 1}, {"action", "stop"}}, 30);
  commands.push(Json{{"id", 2}, {"action", "nope"}}, 30);
  runUntilIdle(io);
  EXPECT_FALSE(loop->done);
  commands.finish();
  runUntilIdle(io);
  ASSERT_TRUE(loop->done);
  loop->rethrow();
  EXPECT_EQ(stdoutPipe.readAvailable(),
            "{\"id\":1,\"result\":{\"stopped\":true}}\n{\"error\":\"native_video_failed\",\"id\":2}\n");
  EXPECT_EQ(host->revision(), 3u);  // the command's stop, the one at the end of input and the final one
}

}  // namespace
}  // namespace orvina::video
