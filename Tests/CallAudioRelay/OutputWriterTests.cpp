#include "Relay/Output/OutputWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace orvina::relay {
namespace {

// A pipe whose reader the test controls; the smallest buffer the kernel allows, so a few lines fill it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Reads lines until one has `lastType`, or the writer closes the pipe.
  std::vector<json::Json> readUntil(const std::string& lastType) {
    std::vector<json::Json> lines;
    std::string buffer;
    char block[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], block, sizeof block);
      if (n <= 0) return lines;
      buffer.append(block, static_cast<std::size_t>(n));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        lines.push_back(json::Json::parse(buffer.substr(0, end)));
        buffer.erase(0, end + 1);
        if (lines.back().value("type", "") == lastType) return lines;
      }
    }
  }
};

json::Json chunk(int sequence) {
  return json::Json{{"type", "audio-chunk"}, {"sequence", sequence}, {"data", std::string(1000, 'A')}};
}

TEST(OutputWriterTest, AStalledReaderLosesOnlyTheOldestChunks) {
  Pipe pipe;
  std::vector<std::uint64_t> reports;
  OutputWriter writer(pipe.fds[1], OutputWriter::Limits{8, 64},
                      [&reports](std::uint64_t dropped) { reports.push_back(dropped); });
  int sequence = 0;
  for (int round = 0; round < 20; ++round) {
    writer.send({{"type", "command-ack"}, {"commandId", std::to_string(round)}});
    for (int i = 0; i < 50; ++i) writer.send(chunk(++sequence));
    // Nothing is read: whatever the writer has taken, the queue holds at most the chunk limit plus
    // the events.
    EXPECT_LE(writer.queuedLines(), 8u + 20u);
  }
  writer.send({{"type", "call-state"}});
  const auto lines = pipe.readUntil("call-state");
  std::vector<std::string> acks;
  std::vector<int> sequences;
  for (const auto& line : lines) {
    if (line["type"] == "command-ack") acks.push_back(line["commandId"]);
    if (line["type"] == "audio-chunk") sequences.push_back(line["sequence"]);
  }
  ASSERT_EQ(acks.size(), 20u);  // every other line arrives, in order
  for (std::size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(acks[i], std::to_string(i));
  ASSERT_FALSE(sequences.empty());
  EXPECT_EQ(sequences.back(), 1000);  // the newest chunks survive
  EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
  EXPECT_EQ(sequences.size() + writer.droppedChunks(), 1000u);
  EXPECT_GT(writer.droppedChunks(), 0u);
  writer.stop(std::chrono::milliseconds(0));
  // One report for the stall, with its whole count: every drop came before the host read again.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], writer.droppedChunks());
}

TEST(OutputWriterTest, StopAbandonsWhatAReaderNeverTakes) {
  Pipe pipe;
  OutputWriter writer(pipe.fds[1], OutputWriter::Limits{}, nullptr);
  for (int i = 0; i < 100; ++i) writer.send({{"type", "command-ack"}, {"commandId", std::string(500, 'x')}});
  writer.stop(std::chrono::milliseconds(0));  // returns although the pipe is full and nobody reads
  writer.send({{"type", "command-ack"}, {"commandId", "after"}});
  EXPECT_EQ(writer.queuedLines(), 0u) << "what waited is abandoned, and nothing is queued after the stop";
  EXPECT_FALSE(writer.hasRoom());
  // The pipe holds only what it took before the stop.
  const int flags = ::fcntl(pipe.fds[0], F_GETFL);
  ::fcntl(pipe.fds[0], F_SETFL, flags | O_NONBLOCK);
  std::size_t lines = 0;
  char block[4096];
  for (ssize_t n; (n = ::read(pipe.fds[0], block, sizeof block)) > 0;) lines += std::size_t(std::count(block, block + n, '\n'));
  EXPECT_LT(lines, 100u);
}

// Room for events runs out by lines or by bytes, whichever limit comes first, and returns (with
// the writer telling so) once the reader takes the output.
TEST(OutputWriterTest, RoomForEventsIsHeldBackUntilTheReaderTakesLines) {
  struct Case {
    const char* name;
    OutputWriter::Limits limits;
    std::size_t idBytes;
  };
  for (const Case& c : {Case{"lines", {8, 4, 1 << 20}, 500}, Case{"bytes", {8, 1000, 20000}, 5000}}) {
    Pipe pipe;
    std::atomic<int> returned{0};
    OutputWriter writer(pipe.fds[1], c.limits, nullptr, [&returned] { ++returned; });
    EXPECT_TRUE(writer.hasRoom()) << c.name;
    // Fill the pipe and then the queue with lines nobody reads.
    int sent = 0;
    while (writer.hasRoom() && sent < 100) {
      writer.send({{"type", "command-ack"}, {"commandId", std::string(c.idBytes, 'x')}});
      ++sent;
    }
    EXPECT_FALSE(writer.hasRoom()) << c.name;
    EXPECT_LE(writer.queuedLines(), c.limits.eventLines) << c.name;
    writer.send({{"type", "done"}});
    EXPECT_FALSE(writer.hasRoom()) << c.name;
    // The writer's thread may already have made room once while the queue filled.
    const int returnedWhileFull = returned;
    EXPECT_EQ(pipe.readUntil("done").size(), static_cast<std::size_t>(sent) + 1) << c.name;
    EXPECT_TRUE(writer.hasRoom()) << c.name;
    EXPECT_GT(returned, returnedWhileFull) << c.name;
  }
}

// Whatever kind of file the output is, a reader that never takes anything cannot hold up the stop:
// a socket of a socket pair is written without blocking as a pipe is.
TEST(OutputWriterTest, AnUnreadSocketCannotHoldUpTheStop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto writer = std::make_unique<OutputWriter>(fds[1], OutputWriter::Limits{}, nullptr);
  for (int i = 0; i < 2000; ++i) writer->send({{"type", "command-ack"}, {"commandId", std::string(500, 'x')}});
  // A writer blocked in the socket would never return from the stop: the watchdog then shuts the
  // socket down, which frees it, and the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable stopped;
  bool done = false;
  bool freedByWatchdog = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!stopped.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
      freedByWatchdog = true;
      ::shutdown(fds[0], SHUT_RDWR);
    }
  });
  writer->stop(std::chrono::milliseconds(0));
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  stopped.notify_all();
  watchdog.join();
  EXPECT_FALSE(freedByWatchdog) << "the stop waited for a reader that never reads";
  writer.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(OutputWriterTest, UnserialisableValuesWriteNothing) {
  Pipe pipe;
  OutputWriter writer(pipe.fds[1], OutputWriter::Limits{}, nullptr);
  writer.send({{"type", "level"}, {"value", std::nan("")}});
  writer.send({{"type", "done"}});
  const auto lines = pipe.readUntil("done");
  ASSERT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace orvina::relay
