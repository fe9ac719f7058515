#include "Relay/Output/OutputWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
  // One report for the stall, with its whole count, once the queue ran empty.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], writer.droppedChunks());
}

TEST(OutputWriterTest, StopAbandonsWhatAReaderNeverTakes) {
  Pipe pipe;
  OutputWriter writer(pipe.fds[1], OutputWriter::Limits{}, nullptr);
  for (int i = 0; i < 100; ++i) writer.send({{"type", "command-ack"}, {"commandId", std::string(500, 'x')}});
  writer.stop(std::chrono::milliseconds(0));  // returns although the pipe is full and nobody reads
  writer.send({{"type", "command-ack"}});
  EXPECT_GT(writer.queuedLines(), 0u);
  EXPECT_FALSE(writer.waitForRoom());
}

TEST(OutputWriterTest, RoomForEventsIsHeldBackUntilReleased) {
  Pipe pipe;
  OutputWriter writer(pipe.fds[1], OutputWriter::Limits{8, 4}, nullptr);
  EXPECT_TRUE(writer.waitForRoom());
  // Fill the pipe and then the queue with lines nobody reads.
  for (int i = 0; i < 40; ++i) writer.send({{"type", "command-ack"}, {"commandId", std::string(500, 'x')}});
  std::atomic<bool> waited{false};
  std::thread reader([&] { waited = !writer.waitForRoom(); });
  writer.release();
  reader.join();
  EXPECT_TRUE(waited);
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
