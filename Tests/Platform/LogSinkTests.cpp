/*
 * Checks that StderrLogSink writes a record's text and a newline to a descriptor, drops records
 * when that descriptor is full and cuts text that is too long, and that CapturingLogSink keeps
 * records in memory. The pipe tests let the sink write to one end of a Pipe and then drain the
 * other end to see the exact bytes.
 */
#include "Platform/Logging/LogSink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvina::platform {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  std::string drain() const {
    // The write end is still open here, so a blocking read on an empty pipe would hang. With
    // O_NONBLOCK the read returns -1 once the pipe is empty, which ends the loop.
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(read, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(StderrLogSinkTest, WritesOneLinePerRecord) {
  Pipe pipe;
  StderrLogSink sink(pipe.write);
  sink.write({"s", "c", LogType::info, "first\nsecond"});
  EXPECT_EQ(pipe.drain(), "first\nsecond\n");
}

TEST(StderrLogSinkTest, DropsRecordsInsteadOfBlockingOnAFullPipe) {
  Pipe pipe;
  StderrLogSink sink(pipe.write);
  const std::string record(1000, 'x');
  // Each record takes 1001 bytes with its newline, so the loop offers 200200 bytes, while a Linux
  // pipe holds 65536 by default and nothing reads before drain.
  for (int i = 0; i < 200; ++i) sink.write({"s", "c", LogType::info, record});  // far more than the pipe holds
  EXPECT_GT(sink.droppedCount(), 0u);
  // The inherited descriptor stays blocking: only the sink's own description is non-blocking.
  EXPECT_EQ(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK, 0);
  const auto written = pipe.drain();
  // A partly written record would leave a remainder when the total is divided by 1001.
  EXPECT_EQ(written.size() % (record.size() + 1), 0u);  // whole records only
}

TEST(StderrLogSinkTest, DropsRecordsInsteadOfBlockingOnAFullSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  StderrLogSink sink(fds[1]);
  const std::string record(1000, 'x');
  for (int i = 0; i < 2000; ++i) sink.write({"s", "c", LogType::info, record});
  EXPECT_GT(sink.droppedCount(), 0u);
  EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
  ::close(fds[0]);
  // Writing to a stream socket whose peer has closed raises SIGPIPE by default, which would end
  // the test process, so getting past this call is the check.
  sink.write({"s", "c", LogType::info, "after the reader left"});  // no SIGPIPE
  ::close(fds[1]);
}

TEST(StderrLogSinkTest, CutsOverlongRecordsAtACharacterBoundary) {
  Pipe pipe;
  StderrLogSink sink(pipe.write);
  // Each of the two characters takes three bytes in UTF-8. After PIPE_BUF - 2 letters and the
  // newline one byte is left, too little for the first character, so both are dropped whole.
  std::string record(PIPE_BUF - 2, 'a');
  record += "上上";
  sink.write({"s", "c", LogType::error, record});
  const auto written = pipe.drain();
  EXPECT_EQ(written, std::string(PIPE_BUF - 2, 'a') + "\n");
}

TEST(CapturingLogSinkTest, KeepsEntriesAndHonoursDisabledTypes) {
  CapturingLogSink sink;
  sink.setEnabled(LogType::debug, false);
  EXPECT_FALSE(sink.isEnabled(LogType::debug));
  sink.write({"sub", "cat", LogType::error, "text"});
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].subsystem, "sub");
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"text"});
}

}  // namespace
}  // namespace orvina::platform
