// The real program over pipes: the command channel on standard input and output, the frame channel
// on descriptor 3, and the benchmark mode.

#include "OrvinaQuvaVideo/Support/FramePackets.h"
#include "OrvinaQuvaVideo/Support/VideoProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
