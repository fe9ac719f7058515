// The host channel's two halves shared by both programs: the standard-output writer's bounds and
// the paced reader of standard input, over real pipes.

#include "Platform/Io/LineWriter.h"
#include "Platform/Io/PacedReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvina::platform {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeWriteEnd() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // Fills the pipe to the last byte, as a host that stopped reading leaves it.
  void fill() {
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string bytes(4096, '#');
    for (std::size_t size = bytes.size(); size > 0; size /= 2) {
      while (::write(fds[1], bytes.data(), size) > 0) {
      }
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  // Reads until `last` has come whole (or the writer closes); the lines after the filler.
  std::vector<std::string> readUntil(const std::string& last) {
    std::string text;
    std::vector<std::string> lines;
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], block, sizeof block);
      if (n <= 0) return lines;
      text.append(block, std::size_t(n));
      for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
        std::string line = text.substr(0, end);
        text.erase(0, end + 1);
        const auto filler = line.find_last_of('#');
        if (filler != std::string::npos) line.erase(0, filler + 1);
        lines.push_back(line);
        if (line == last) return lines;
      }
    }
  }
};

// Droppable lines wait within a bound in lines and one in bytes, whichever comes first; beyond it
// the oldest go, the newest and every kept line arrive, and the stall is reported once.
TEST(LineWriterTest, DroppableLinesWaitWithinTheirBoundsAndOnlyTheOldestGo) {
  struct Case {
    const char* name;
    LineWriter::Limits limits;
  };
  const Case cases[] = {
      {"lines", {LineWriter::kUnbounded, LineWriter::kUnbounded, 5, LineWriter::kUnbounded}},
      {"bytes", {LineWriter::kUnbounded, LineWriter::kUnbounded, LineWriter::kUnbounded, 5 * 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.fill();
    std::vector<std::uint64_t> reports;
    std::mutex mutex;
    LineWriter writer(pipe.fds[1], c.limits, [&](std::uint64_t dropped) {
      std::lock_guard lock(mutex);
      reports.push_back(dropped);
    });
    for (int n = 0; n < 20; ++n) {
      // 101 bytes each with the line feed.
      std::string line = "d" + std::to_string(100 + n) + std::string(96, '.') + "\n";
      writer.send(std::move(line), LineWriter::Kind::droppable);
      if (n % 5 == 0) writer.send("kept" + std::to_string(n) + "\n");
    }
    writer.send("last\n");
    // The writer's thread may hold one line besides those waiting.
    EXPECT_LE(writer.waitingBytes(), 6u * 101 + 4 * 7 + 5);
    const auto lines = pipe.readUntil("last");
    std::vector<std::string> kept;
    std::vector<std::string> droppable;
    for (const auto& line : lines) {
      if (line.starts_with("kept")) kept.push_back(line);
      if (line.starts_with("d")) droppable.push_back(line.substr(1, 3));
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"kept0", "kept5", "kept10", "kept15"}));
    ASSERT_GE(droppable.size(), 5u);
    EXPECT_TRUE(std::is_sorted(droppable.begin(), droppable.end()));
    EXPECT_EQ(std::vector<std::string>(droppable.end() - 5, droppable.end()),
              (std::vector<std::string>{"115", "116", "117", "118", "119"}));
    writer.stop(std::chrono::milliseconds(0));
    EXPECT_EQ(droppable.size() + writer.droppedLines(), 20u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, std::vector<std::uint64_t>{writer.droppedLines()});
  }
}

// At the stop, a host that reads slowly but steadily gets every line, though it takes longer than
// the grace: the output ends on a line boundary, never with a fragment as its last line.
TEST(LineWriterTest, AStopEndsOnALineBoundaryForAHostThatReadsSlowly) {
  Pipe pipe;
  ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
  const std::string longLine = std::string(64 * 1024 - 1, 'x') + "\n";
  std::string text;
  {
    LineWriter writer(pipe.fds[1], LineWriter::Limits{});
    writer.send(longLine);
    writer.send("last\n");
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      writer.stop(std::chrono::milliseconds(200));
      stopped = true;
    });
    // 2 KiB every 10 ms: the line takes longer than the grace, but the output never stands still
    // for as long.
    ::fcntl(pipe.fds[0], F_SETFL, ::fcntl(pipe.fds[0], F_GETFL) | O_NONBLOCK);
    char block[2048];
    for (;;) {
      const bool done = stopped;
      const ssize_t n = ::read(pipe.fds[0], block, sizeof block);
      if (n > 0) text.append(block, std::size_t(n));
      if (n <= 0 && done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopper.join();
  }
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the output ended with a fragment of " << text.size() % longLine.size() << " bytes";
  EXPECT_EQ(text, longLine + "last\n");
}

// A host that stays behind (the queue never runs empty) still hears of the drops of a stall, once
// the lines that waited at its first drop have gone out.
TEST(LineWriterTest, AHostThatStaysBehindHearsOfTheDropsOfAStall) {
  Pipe pipe;
  pipe.fill();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> reports;
  LineWriter writer(pipe.fds[1], {LineWriter::kUnbounded, LineWriter::kUnbounded, 5, LineWriter::kUnbounded},
                    [&](std::uint64_t dropped) {
                      std::lock_guard lock(mutex);
                      reports.push_back(dropped);
                      changed.notify_all();
                    });
  for (int n = 0; n < 20; ++n) writer.send("d" + std::to_string(100 + n) + "\n", LineWriter::Kind::droppable);
  // Far more than the pipe holds: the host reads only the first of these.
  const auto kept = [](int n) { return "k" + std::to_string(n) + std::string(1000, '.'); };
  for (int n = 0; n < 2000; ++n) writer.send(kept(n) + "\n");
  const auto lines = pipe.readUntil(kept(100));
  ASSERT_FALSE(lines.empty());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !reports.empty(); }))
        << "no report while the host stays behind";
    // The writer's thread may have taken the first line before the others came.
    EXPECT_GE(writer.droppedLines(), 14u);
    EXPECT_EQ(reports, std::vector<std::uint64_t>{writer.droppedLines()});
  }
  EXPECT_GT(writer.queuedLines(), 1000u) << "the host caught up";
  writer.stop(std::chrono::milliseconds(0));
}

// The output tells when its reader last took anything while something waits for it, whether or
// not the pipe still has room: a host that never reads is idle since the start, one that has read
// everything has nothing waiting, and one that read and was sent more is idle since that read.
TEST(LineWriterTest, StalledSinceIsWhenTheHostLastTookWhatWaits) {
  Pipe pipe;
  LineWriter writer(pipe.fds[1], LineWriter::Limits{});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.stalledSince().has_value()) << "nothing waits";
  writer.send("a\n");
  const auto unread = writer.stalledSince();
  ASSERT_TRUE(unread.has_value()) << "a line waits unread in a pipe with room";
  EXPECT_LE(*unread, started);
  char block[16];
  ASSERT_EQ(::read(pipe.fds[0], block, sizeof block), 2);
  EXPECT_FALSE(writer.stalledSince().has_value()) << "the host has taken everything";
  const auto read = std::chrono::steady_clock::now();
  writer.send("b\n");
  const auto since = writer.stalledSince();
  ASSERT_TRUE(since.has_value());
  EXPECT_GE(*since, started);
  EXPECT_LE(*since, read);
  writer.stop(std::chrono::milliseconds(0));
}

// Senders on several threads, some writing straight out and some queueing while another writes:
// every line arrives whole, and each sender's lines in the order sent.
TEST(LineWriterTest, ConcurrentSendersNeitherInterleaveNorReorderLines) {
  Pipe pipe;
  ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
  constexpr int kSenders = 4;
  constexpr int kLines = 2000;
  std::string text;
  std::thread reader([&] {
    char block[4096];
    for (ssize_t n; (n = ::read(pipe.fds[0], block, sizeof block)) > 0;) text.append(block, std::size_t(n));
  });
  {
    LineWriter writer(pipe.fds[1], LineWriter::Limits{});
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
      senders.emplace_back([&writer, sender] {
        for (int n = 0; n < kLines; ++n) {
          writer.send(std::to_string(sender) + " " + std::to_string(n) + " " + std::string(std::size_t(n % 700), '.') + "\n");
        }
      });
    }
    for (auto& thread : senders) thread.join();
    writer.stop(std::chrono::seconds(20));
  }
  pipe.closeWriteEnd();
  reader.join();
  std::vector<int> next(kSenders, 0);
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    int sender = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d ", &sender, &n), 2) << line.substr(0, 40);
    ASSERT_TRUE(sender >= 0 && sender < kSenders);
    ASSERT_EQ(n, next[std::size_t(sender)]) << "sender " << sender;
    ASSERT_EQ(line.size(), std::to_string(sender).size() + std::to_string(n).size() + 2 + std::size_t(n % 700));
    ++next[std::size_t(sender)];
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(next, std::vector<int>(kSenders, kLines));
}

// A reader held back by its taker; what it was handed, and how the input ended.
struct HeldTaker {
  std::mutex mutex;
  std::condition_variable changed;
  bool room = false;
  // Since when the output has stood still, as the taker tells the reader.
  std::optional<PacedReader::TimePoint> stalledSince;
  std::vector<std::string> held;
  std::vector<std::string> handedOn;
  std::optional<PacedReader::Ending> ending;

  PacedReader::Taker taker() {
    return {[this](std::string_view bytes) {
              std::lock_guard lock(mutex);
              held.emplace_back(bytes);
              return true;
            },
            {},
            [this] {
              std::lock_guard lock(mutex);
              while (room && !held.empty()) {
                handedOn.push_back(held.front());
                held.erase(held.begin());
              }
              changed.notify_all();
              return held.empty();
            },
            [this] {
              std::lock_guard lock(mutex);
              return stalledSince;
            },
            [this](PacedReader::Ending how) {
              std::lock_guard lock(mutex);
              ending = how;
              changed.notify_all();
            }};
  }
  template <class Condition>
  bool await(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }
};

// While the taker has no room nothing more is read. The host's close gives up what is held only
// when the output stands still as well (a host that neither reads nor writes any more); a host that
// closes and still reads gets everything it wrote before the close, handed on as room returns.
TEST(PacedReaderTest, AHoldingReaderHandsOnEverythingUnlessTheHostHasGone) {
  enum class Then { roomReturnsBeforeTheClose, closeWhileTheOutputMoves, closeWhileTheOutputStandsStill };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {{"room returns before the close", Then::roomReturnsBeforeTheClose},
                        {"the host closes and still reads", Then::closeWhileTheOutputMoves},
                        {"the host closes and reads nothing", Then::closeWhileTheOutputStandsStill}};
  constexpr std::chrono::milliseconds kPatience{200};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    HeldTaker taken;
    if (c.then == Then::closeWhileTheOutputStandsStill) taken.stalledSince = std::chrono::steady_clock::now() - std::chrono::hours(1);
    ReaderWakeup wakeup;
    PacedReader reader(pipe.fds[0], taken.taker(), &wakeup, kPatience);
    ASSERT_EQ(::write(pipe.fds[1], "first", 5), 5);
    ASSERT_TRUE(taken.await([&] { return !taken.held.empty(); }));
    ASSERT_EQ(::write(pipe.fds[1], "second", 6), 6);
    const auto giveRoom = [&] {
      {
        std::lock_guard lock(taken.mutex);
        taken.room = true;
      }
      wakeup.ring();
    };
    if (c.then == Then::roomReturnsBeforeTheClose) {
      giveRoom();
      ASSERT_TRUE(taken.await([&] { return taken.handedOn.size() == 2; }));
    }
    pipe.closeWriteEnd();
    if (c.then == Then::closeWhileTheOutputMoves) {
      // Past the patience, still waiting for room, with "second" unread in the closed pipe.
      EXPECT_FALSE(taken.await([&] { return taken.ending.has_value(); }, 3 * kPatience)) << "the close was taken for a hang-up";
      giveRoom();
    }
    ASSERT_TRUE(taken.await([&] { return taken.ending.has_value(); })) << "the close was not seen";
    std::lock_guard lock(taken.mutex);
    if (c.then == Then::closeWhileTheOutputStandsStill) {
      EXPECT_EQ(*taken.ending, PacedReader::Ending::hangUp);
      // Held, never handed on, and nothing more read.
      EXPECT_EQ(taken.held, std::vector<std::string>{"first"});
      EXPECT_TRUE(taken.handedOn.empty());
    } else {
      EXPECT_EQ(*taken.ending, PacedReader::Ending::end);
      EXPECT_EQ(taken.handedOn, (std::vector<std::string>{"first", "second"}));
    }
  }
}

TEST(PacedReaderTest, StopEndsAWaitingReaderWithoutAnEnding) {
  Pipe pipe;
  HeldTaker taken;
  {
    PacedReader reader(pipe.fds[0], taken.taker(), nullptr, std::chrono::milliseconds(0));
    reader.stop();
  }
  std::lock_guard lock(taken.mutex);
  EXPECT_FALSE(taken.ending.has_value());
}

}  // namespace
}  // namespace orvina::platform
