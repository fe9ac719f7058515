// The real program over pipes: the command channel on standard input and output, the frame channel
// on descriptor 3, and the benchmark mode.

#include "OrvinaQuvaVideo/Support/FramePackets.h"
#include "OrvinaQuvaVideo/Support/VideoProcess.h"
#include "Support/ThreadLimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace orvina::testing {
namespace {

using nlohmann::json;

const std::string kFailed = R"({"event":"benchmark-failed"})";

TEST(VideoProgramTest, CommandChannelDropsMalformedCommandsAndAnswersTheRestWithSortedKeys) {
  VideoProcess program({});
  // A command cut short by a NUL byte; two objects in one read, the first of them without an id, the
  // second with a non-string action; then an unknown action and a payload that is not an object.
  using namespace std::string_literals;
  ASSERT_TRUE(program.write("{\"id\":\"nul\",\"action\":\"probe\"}\0garbage\n"s +
                            "{\"action\":\"probe\"}\n{\"id\":\"a\",\"action\":5}\n[1]\nnot json\n"
                            "{\"id\":\"a\",\"action\":\"nope\"}\n"
                            "{\"payload\":[1],\"action\":\"original-preview\",\"id\":{\"z\":1,\"b\":2}}\n"));
  EXPECT_EQ(program.readLine(), R"({"error":"native_video_failed","id":"a"})");
  EXPECT_EQ(program.readLine(), R"({"id":{"b":2,"z":1},"result":{"capturedAtMs":null,"image":""}})");

  // A line split across two reads: the reply to the first line shows the first read was taken.
  ASSERT_TRUE(program.write("{\"id\":7,\"action\":\"probe\"}\n{\"id\":\"split\",\"act"));
  const auto probe = program.readLine();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->rfind(R"({"id":7,"result":{"externalFrames":true,"native":true,"sdkCommit":")", 0), 0u) << *probe;
  EXPECT_EQ(json::parse(*probe)["result"]["videoModel"], "q2.1");
  ASSERT_TRUE(program.write("ion\":\"stop\"}\n"));
  EXPECT_EQ(program.readLine(), R"({"id":"split","result":{"stopped":true}})");

  program.closeInput();
  EXPECT_EQ(program.waitForExit(), 0);
  EXPECT_EQ(program.readLine(), std::nullopt);
}

// The program never interpolates frames, so the machine's frame interpolation (OpenCV) is neither
// linked nor loaded: it costs the start no time and the process no memory.
TEST(VideoProgramTest, TheProgramLoadsNoFrameInterpolation) {
  VideoProcess program({});
  ASSERT_TRUE(program.write("{\"id\":1,\"action\":\"probe\"}\n"));
  ASSERT_TRUE(program.readLine());
  std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
  std::vector<std::string> loaded;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libopencv") != std::string::npos) loaded.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(loaded, std::vector<std::string>{});
  program.closeInput();
  EXPECT_EQ(program.waitForExit(), 0);
}

TEST(VideoProgramTest, MoreThanEightMebibytesWithoutALineEndEndsTheProgramWithStatusZero) {
  VideoProcess program({});
  ASSERT_TRUE(program.write("{\"id\":1,\"action\":\"stop\"}\n"));
  EXPECT_EQ(program.readLine(), R"({"id":1,"result":{"stopped":true}})");
  // The program stops reading once the bound is passed, so the tail of this write may be refused.
  program.write(std::string(8'388'609, ' ') + "{\"id\":2,\"action\":\"stop\"}\n");
  EXPECT_EQ(program.waitForExit(), 0);
  EXPECT_EQ(program.readLine(), std::nullopt);
}

// The resident size of process `pid` in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The program's standard input pipe, seen through a descriptor of our own on it, and how much the
// program has read so far.
class InputPipeGauge {
 public:
  explicit InputPipeGauge(pid_t pid)
      : pid_(pid),
        fd_(::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~InputPipeGauge() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  int capacity() const { return ::fcntl(fd_, F_GETPIPE_SZ); }
  // Bytes waiting unread in the pipe.
  int waiting() const {
    int bytes = 0;
    return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : -1;
  }
  // Waits until the program has stopped reading or `done` holds; false when neither came within
  // `limit`. Stopped: its input pipe is full, it has read nothing, and none of its threads could run,
  // in three looks 100 ms apart (a reader busy parsing a long line is running, not stopped).
  bool awaitPushBackOr(const std::atomic<bool>& done, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    long long readBefore = -1;
    for (int quietLooks = 0; !done && quietLooks < 3;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      const long long read = bytesRead();
      const bool quiet = read == readBefore && waiting() >= capacity() - 4096 && !anyThreadRunnable();
      quietLooks = quiet ? quietLooks + 1 : 0;
      readBefore = read;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  // What the program has read from any descriptor ("rchar").
  long long bytesRead() const {
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    for (std::string line; std::getline(io, line);) {
      if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
    }
    return -1;
  }

  // Whether a thread of the program is running or ready to run (state "R").
  bool anyThreadRunnable() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto name = text.rfind(')');  // the state follows the command name in parentheses
      if (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'R') return true;
    }
    return false;
  }

  pid_t pid_;
  int fd_;
};

// A host that keeps sending but stops reading the replies: the program stops reading its input once
// a bounded number of commands wait, so the host's pipe fills and pushes back, and the program's
// size stays bounded; once the host reads again, every command is answered in order.
TEST(VideoProgramTest, AHostThatStopsReadingRepliesIsPushedBackAndLosesNothing) {
  VideoProcess program({});
  // Another descriptor on the program's standard input pipe, to see how much waits in it.
  const int inputPipe = ::open(("/proc/" + std::to_string(program.pid()) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(inputPipe, 0);
  const int capacity = ::fcntl(inputPipe, F_GETPIPE_SZ);
  const auto waiting = [&] {
    int bytes = 0;
    return ::ioctl(inputPipe, FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  constexpr int kCommands = 10'000;  // 300 kB of commands, 400 kB of replies: more than the pipes and the queue hold
  std::string commands;
  for (int id = 0; id < kCommands; ++id) commands += "{\"id\":" + std::to_string(id) + ",\"action\":\"nope\"}\n";
  std::thread host([&] { EXPECT_TRUE(program.write(commands)); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting() < capacity - 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(waiting(), capacity - 4096) << "the program went on reading commands it cannot answer";
  EXPECT_LT(residentKiB(program.pid()), 64 * 1024);

  for (int id = 0; id < kCommands; ++id) {
    const auto line = program.readLine();
    ASSERT_EQ(line, "{\"error\":\"native_video_failed\",\"id\":" + std::to_string(id) + "}");
  }
  host.join();
  ::close(inputPipe);
  program.closeInput();
  EXPECT_EQ(program.waitForExit(), 0);
}

// Ids are held as bytes, not as lines: a host that sends commands with ids of megabytes and does
// not read the answers is pushed back before the program holds much more than one of them, and every
// answer comes, whole, once it reads.
TEST(VideoProgramTest, HugeIdsAreBoundedInBytesAndEveryOneIsAnswered) {
  VideoProcess program({}, true, VideoProcess::withSmallQuarantine({}));
  ASSERT_TRUE(program.write("{\"id\":0,\"action\":\"stop\"}\n"));
  ASSERT_TRUE(program.readLine());
  const long before = program.peakResidentKiB();
  InputPipeGauge input(program.pid());
  ASSERT_TRUE(input.valid());
  constexpr int kCommands = 20;
  const std::string id(4'000'000, 'i');
  std::atomic<bool> allWritten{false};
  std::thread host([&] {
    for (int n = 0; n < kCommands; ++n) {
      EXPECT_TRUE(program.write("{\"id\":\"" + id + std::to_string(n % 10) + "\",\"action\":\"probe\"}\n"));
    }
    allWritten = true;
  });
  ASSERT_TRUE(input.awaitPushBackOr(allWritten, std::chrono::seconds(120)));
  EXPECT_FALSE(allWritten) << "the program went on reading commands it cannot answer";

  for (int n = 0; n < kCommands; ++n) {
    const auto line = program.readLine();
    ASSERT_TRUE(line) << n;
    EXPECT_TRUE(line->starts_with("{\"id\":\"" + id + std::to_string(n % 10) + "\",\"result\":{")) << n;
    EXPECT_TRUE(line->ends_with("}}")) << n;
  }
  host.join();
  // The peak over the whole run: 80 MB of ids went through.
  const long grown = program.peakResidentKiB() - before;
  RecordProperty("peakGrowthKiB", int(grown));
  EXPECT_LT(grown, 64 * 1024 * kSanitizerSizeFactor);
  program.closeInput();
  EXPECT_EQ(program.waitForExit(), 0);
}

// A host may hand over a non-blocking standard output and read it late: every reply still comes,
// whole and in order, and the program waits for the host instead of dropping what it cannot write.
TEST(VideoProgramTest, ANonBlockingStandardOutputReadLateLosesAndCutsNoReply) {
  VideoProcess program({}, true, {}, {.nonBlocking = true});
  InputPipeGauge input(program.pid());
  ASSERT_TRUE(input.valid());
  constexpr int kCommands = 3000;  // about 1 MB of replies with these ids
  const auto idOf = [](int n) { return std::to_string(n) + std::string(200, 'p'); };
  std::string commands;
  for (int n = 0; n < kCommands; ++n) commands += "{\"id\":\"" + idOf(n) + "\",\"action\":\"probe\"}\n";
  std::atomic<bool> allWritten{false};
  std::thread host([&] {
    EXPECT_TRUE(program.write(commands));
    allWritten = true;
  });
  ASSERT_TRUE(input.awaitPushBackOr(allWritten, std::chrono::seconds(60)));
  for (int n = 0; n < kCommands; ++n) {
    const auto line = program.readLine(std::chrono::seconds(10));
    ASSERT_TRUE(line) << "reply " << n << " is missing";
    const auto reply = json::parse(*line, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << "a cut line: " << line->substr(0, 80);
    ASSERT_EQ(reply["id"], idOf(n));
  }
  host.join();
  program.closeInput();
  EXPECT_EQ(program.waitForExit(), 0);
}

TEST(VideoProgramTest, SettingsReachTheProgramThroughItsEnvironment) {
  const auto folder = std::filesystem::temp_directory_path() / ("video-settings-" + std::to_string(::getpid()));
  for (const auto& [value, cameras] : std::vector<std::pair<std::string, std::size_t>>{{"1", 2}, {"0", 0}}) {
    VideoProcess program({}, true,
                         {{"QUVA_SYNTHETIC_CAMERA", value}, {"QUVA_USER_DEFAULTS_FILE", (folder / "defaults.json").string()}});
    ASSERT_TRUE(program.write("{\"id\":1,\"action\":\"cameras\"}\n"));
    const auto reply = program.readLine();
    ASSERT_TRUE(reply);
    const auto listed = json::parse(*reply).at("result");
    // Hardware cameras may be present where the synthetic one is off.
    if (cameras == 0) {
      EXPECT_EQ(reply->find("Synthetic"), std::string::npos) << value;
    } else {
      ASSERT_EQ(listed.size(), cameras) << value;
      EXPECT_EQ(listed[0].at("id"), "default");
      EXPECT_EQ(listed[1].at("name"), "Synthetic Test Camera");
    }
  }
  std::filesystem::remove_all(folder);
}

// A machine that will not give the program the threads it comes up with: one line on standard error
// and status 1, not a crash.
TEST(VideoProgramTest, WithoutTheThreadsToComeUpTheProgramSaysSoAndExitsWithOne) {
  if (!canLimitThreads()) GTEST_SKIP() << "a thread limit needs root, to run the program as a user of its own";
  for (const int threads : {3, 5}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    VideoProcess program({}, true, VideoProcess::withoutLeakCheckAtExit({}), OutputPipe{.keepErrors = true},
                         threadLimitLauncher(threads));
    EXPECT_EQ(program.waitForExit(), 1);
    EXPECT_TRUE(program.errorOutput().starts_with("OrvinaQuvaVideo cannot start: ")) << program.errorOutput();
  }
}

TEST(VideoProgramTest, WithoutDescriptorThreeTheNumberIsReservedByAReadOnlyNullDevice) {
  VideoProcess program({}, /*frameChannel=*/false);
  ASSERT_TRUE(program.write("{\"id\":1,\"action\":\"stop\"}\n"));
  EXPECT_EQ(program.readLine(), R"({"id":1,"result":{"stopped":true}})");
  char target[PATH_MAX] = {};
  const std::string link = "/proc/" + std::to_string(program.pid()) + "/fd/3";
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  program.closeInput();
  EXPECT_EQ(program.waitForExit(), 0);
}

TEST(VideoProgramTest, BenchmarkWritesPacketsWithTheirGeometryAndSummarises) {
  VideoProcess program({"--verbose", "--benchmark-frames"});
  ASSERT_TRUE(program.write(R"({"width":64,"height":36,"fps":60,"frames":2,"sessionId":"bench","generation":3})"
                            "\n"));
  EXPECT_EQ(program.readLine(), R"({"event":"benchmark-ready","fps":60,"frames":2,"height":36,"width":64})");
  std::ifstream limitFile("/proc/sys/fs/pipe-max-size");
  int limit = 0;
  limitFile >> limit;
  EXPECT_EQ(program.frameChannelPipeSize(), std::min(limit, 1 << 20));  // enlarged by the program
  const auto summaryLine = program.readLine();
  ASSERT_TRUE(summaryLine);
  const auto summary = json::parse(*summaryLine);
  EXPECT_EQ(summary["event"], "benchmark-completed");
  EXPECT_EQ(summary["attemptedFrames"], 2);
  EXPECT_EQ(summary["scope"], "offline-native-fd3-copy");
  EXPECT_EQ(summary["cloudMeasured"], false);
  EXPECT_EQ(summary["externalOutputMeasured"], false);
  const int admitted = summary["admittedFrames"].get<int>();
  EXPECT_GE(admitted, 1);

  std::int64_t previousFrameId = -1;
  for (int i = 0; i < admitted; ++i) {
    const auto prefix = program.readFrameBytes(8);
    ASSERT_TRUE(prefix);
    const std::uint32_t headerLength = littleEndian32(prefix->data());
    const std::uint32_t pixelBytes = littleEndian32(prefix->data() + 4);
    EXPECT_LT(headerLength, 16'384u);
    EXPECT_EQ(pixelBytes, 64u * 36u * 4u);
    const auto rest = program.readFrameBytes(headerLength + pixelBytes);
    ASSERT_TRUE(rest);
    const auto header = json::parse(rest->begin(), rest->begin() + headerLength);
    EXPECT_EQ(header["kind"], "remote");
    EXPECT_EQ(header["sessionId"], "bench");
    EXPECT_EQ(header["generation"], 3);
    EXPECT_EQ(header["width"], 64);
    EXPECT_EQ(header["height"], 36);
    EXPECT_EQ(header["stride"], 256);
    EXPECT_TRUE(header["receivedAtMs"].is_number());
    EXPECT_GT(header["frameId"].get<std::int64_t>(), previousFrameId);
    previousFrameId = header["frameId"].get<std::int64_t>();
    // Pixel (5, 2) of the test pattern, as RGBA.
    const auto* pixel = rest->data() + headerLength + 2 * 256 + 5 * 4;
    EXPECT_EQ(pixel[0], std::uint8_t(3 * 2 + 17 * 5));
    EXPECT_EQ(pixel[1], std::uint8_t(11 * 2 + 5 * 5));
    EXPECT_EQ(pixel[2], std::uint8_t((5 ^ 2) * 13));
    EXPECT_EQ(pixel[3], 255);
  }
  EXPECT_EQ(program.waitForExit(), 0);
}

TEST(VideoProgramTest, BenchmarkRefusesBadInputWithOneFailureLineAndStatusOne) {
  const std::string longLine = "{\"pad\":\"" + std::string(8192 - 10, 'x') + "\"}";
  ASSERT_EQ(longLine.size(), 8192u);
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"no line at all", ""},
      {"not JSON", "frames\n"},
      {"an array", "[1]\n"},
      {"too many pixels", R"({"width":1920,"height":1920})" "\n"},
      {"zero fps", R"({"fps":0})" "\n"},
      {"too many frames", R"({"frames":1801})" "\n"},
      {"a line of 8193 bytes", "{\"pad\":\"" + std::string(8192 - 9, 'x') + "\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoProcess program({"--benchmark-frames"});
    program.write(c.input);
    program.closeInput();
    EXPECT_EQ(program.readLine(), kFailed);
    EXPECT_EQ(program.readLine(), std::nullopt);
    EXPECT_EQ(program.waitForExit(), 1);
  }
}

TEST(VideoProgramTest, BenchmarkAcceptsALineOfExactly8192Bytes) {
  VideoProcess program({"--benchmark-frames"});
  std::string line = R"({"width":8,"height":8,"frames":1,"pad":")";
  line += std::string(8192 - line.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), 8192u);
  program.write(line + "\n");
  EXPECT_EQ(program.readLine(), R"({"event":"benchmark-ready","fps":30,"frames":1,"height":8,"width":8})");
  const auto summary = program.readLine();
  ASSERT_TRUE(summary);
  EXPECT_EQ(json::parse(*summary)["admittedFrames"], 1);
  EXPECT_EQ(program.waitForExit(), 0);
}

TEST(VideoProgramTest, BenchmarkFailsWhenDescriptorThreeIsNotOpen) {
  VideoProcess program({"--benchmark-frames"}, /*frameChannel=*/false);
  program.write(R"({"width":8,"height":8,"frames":3})" "\n");
  EXPECT_EQ(program.readLine(), R"({"event":"benchmark-ready","fps":30,"frames":3,"height":8,"width":8})");
  EXPECT_EQ(program.readLine(), kFailed);
  EXPECT_EQ(program.waitForExit(), 1);
}

// A host that never reads descriptor 3: the last frame's write gets the same bounded time as at
// the program's exit, then the benchmark fails instead of waiting for ever.
TEST(VideoProgramTest, BenchmarkFailsWhenDescriptorThreeIsNotRead) {
  VideoProcess program({"--benchmark-frames"});
  program.write(R"({"width":1920,"height":1080,"frames":2})" "\n");
  EXPECT_EQ(program.readLine(), R"({"event":"benchmark-ready","fps":30,"frames":2,"height":1080,"width":1920})");
  EXPECT_EQ(program.readLine(std::chrono::seconds(15)), kFailed);
  EXPECT_EQ(program.waitForExit(std::chrono::seconds(15)), 1);
}

TEST(VideoProgramTest, SelfTestPassesEveryCheckAndExitsWithZero) {
  VideoProcess program({"--self-test", "--whatever"});
  const auto line = program.readLine();
  ASSERT_TRUE(line);
  const auto result = nlohmann::json::parse(*line);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["scope"], "offline-native-buffer-and-input-delay");
  for (const char* key : {"matchedBufferIdentity", "privacyUsesDistinctBuffer", "adaptivePreservedQueue",
                          "adaptiveOversizeRejected", "inFlightFlushRecovered"})
    EXPECT_EQ(result[key], true) << key;
  for (const char* key : {"cloudMeasured", "cameraMeasured", "externalOutputMeasured"}) EXPECT_EQ(result[key], false);
  EXPECT_EQ(result["configuredDelayMs"], 120);
  EXPECT_EQ(result["postStopFrames"], 0);
  EXPECT_GE(result["publishedFrames"].get<int>(), 5);
  const double median = result["measuredInputAgeMedianMs"].get<double>();
  EXPECT_GE(median, 80);
  EXPECT_LT(median, 500);
  EXPECT_EQ(result.size(), 14u);
  EXPECT_EQ(program.waitForExit(), 0);
}

}  // namespace
}  // namespace orvina::testing
