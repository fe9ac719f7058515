/*
 * Checks how a stream of bytes becomes JSON commands, first in the line splitter alone and then in
 * a reader that takes its input from a pipe. The splitter collects bytes up to a newline and
 * passes on lines that hold a JSON object. The reader works on its own thread and reports commands
 * and the end of input through callbacks, so the tests let it finish before they check the
 * results.
 */
#include "Relay/Bridge/CommandReader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace orvina::relay {
namespace {

struct Received {
  std::vector<std::string> commands;
  // The callback captures this, so a Received must stay where it was built; a copy's splitter
  // would still write into the first object.
  CommandLineSplitter splitter{[this](json::Json command) { commands.push_back(json::dumpSorted(command)); }, 16};
};

TEST(CommandLineSplitterTest, WholeAndChunkedInputGiveTheSameCommands) {
  // The array, the bare text, the empty line and the string yield nothing. A carriage return
  // before the newline is tolerated, and the last object has no newline, so finish must deliver
  // it.
  const std::string input = "{\"type\":\"a\"}\n[1,2]\nnot json\n\n\"text\"\r\n{\"type\":\"b\"}\r\n{\"type\":\"c\"}";
  const std::vector<std::string> expected{R"({"type":"a"})", R"({"type":"b"})", R"({"type":"c"})"};
  for (const std::size_t piece : {input.size(), std::size_t{1}, std::size_t{5}}) {
    Received received;
    for (std::size_t offset = 0; offset < input.size(); offset += piece) received.splitter.feed(input.substr(offset, piece));
    received.splitter.finish();
    EXPECT_EQ(received.commands, expected) << "pieces of " << piece;
  }
}

TEST(CommandLineSplitterTest, AnOverlongLineIsSkippedWithoutBeingHeld) {
  Received received;
  received.splitter.feed(R"({"type":"exactly16"})" + std::string());  // 20 bytes: too long for a limit of 16
  received.splitter.feed(std::string(1000, ' '));
  // At most one byte beyond the limit of 16 may be held, though 1,020 have arrived.
  EXPECT_LE(received.splitter.bufferedBytes(), 17u);
  received.splitter.feed("\n{\"t\":\"sixteen_\"}\n");  // 16 bytes: at the limit, accepted
  received.splitter.feed(std::string(40, 'x'));
  received.splitter.finish();
  EXPECT_EQ(received.commands, std::vector<std::string>{R"({"t":"sixteen_"})"});
}

TEST(CommandReaderTest, ReadsUntilEndOfInputThenReportsTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::mutex mutex;
  std::vector<std::string> commands;
  std::atomic<bool> ended{false};
  {
    CommandReader reader(
        fds[0],
        [&](json::Json command) {
          std::lock_guard guard(mutex);
          commands.push_back(json::dumpSorted(command));
        },
        [&] { ended = true; });
    const std::string input = "{\"type\":\"x\"}\n{\"type\":\"y\"}";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // The reader's destructor joins it; end of input has ended it by then or the stop does.
    while (!ended) std::this_thread::yield();
  }
  ::close(fds[0]);
  // Read without the mutex because the reader's thread was joined at the end of its scope.
  EXPECT_EQ(commands, (std::vector<std::string>{R"({"type":"x"})", R"({"type":"y"})"}));
}

// The write end stays open, so no end of input can arrive and only stop can release the reader. A
// stop must not be reported as an end.
TEST(CommandReaderTest, StopEndsAReaderThatWaitsForInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool ended = false;
  {
    CommandReader reader(fds[0], [](json::Json) {}, [&] { ended = true; });
    reader.stop();
  }
  EXPECT_FALSE(ended);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvina::relay
