/*
 * Checks where generated frames, camera copies and reports go while a session runs. The state
 * takes pictures through receive() and analysis(), writes reports as JSON lines to one pipe, and
 * hands pictures to the frame channel and a fake system camera. A generated frame must carry the
 * lease given to start(), or it is ignored. The clock, the freshness timer and the channel's queue
 * are stepped by the tests, and reading a pipe takes out what it held, so each check sees only
 * what is new.
 */
#include "OrvinaQuvaVideo/Output/MediaFailure.h"
#include "OrvinaQuvaVideo/Output/NativeOutputState.h"
#include "OrvinaQuvaVideo/Render/NativePixelRenderer.h"
#include "OrvinaQuvaVideo/Support/FramePackets.h"
#include "OrvinaQuvaVideo/Support/PipePair.h"
#include "Platform/Async/ManualClock.h"
#include "Support/AsyncTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvina::video {
namespace {

using namespace std::chrono_literals;
using platform::PixelBuffer;
using platform::PixelFormat;

// The result is bright, far from the dark background colour, so the muted test can tell the two
// apart.
PixelBuffer nv12(std::int32_t width, std::int32_t height) {
  platform::MutablePixelBuffer picture(PixelFormat::nv12VideoRange, width, height);
  for (int p = 0; p < picture.planeCount(); ++p) {
    auto plane = picture.plane(p);
    std::fill(plane.data, plane.data + plane.bytesPerRow * plane.height, std::uint8_t(p == 0 ? 200 : 90));
  }
  return std::move(picture).freeze();
}

// The counts live outside the writer because the state owns each writer and may destroy it. They
// also run on from one writer to the next.
struct CameraLog {
  int made = 0;
  int sends = 0;
  int clears = 0;
  int closes = 0;
  bool failSend = false;
};

struct FakeCameraWriter final : CameraSinkWriting {
  explicit FakeCameraWriter(CameraLog& log) : log(log) {}
  bool send(const PixelBuffer&, platform::Clock::TimePoint) override {
    // Thrown before the count goes up, so sends holds successful calls only.
    if (log.failSend) throw MediaFailure(media_failure::kSampleFailed);
    ++log.sends;
    return true;
  }
  void clear() override { ++log.clears; }
  void close() override { ++log.closes; }
  CameraLog& log;
};

class OutputStateTest : public ::testing::Test {
 protected:
  OutputStateTest() {
    // Room for a few packets, as the channel's queue runs on this thread.
    ::fcntl(framePipe.writeEnd(), F_SETPIPE_SZ, 1 << 20);
    // The factory reads cameraMissing and camera through this each time it is called, so a test
    // can change them after the state is made.
    state = NativeOutputState::make({control, frames, clock, clock, freshness, [this]() -> std::unique_ptr<CameraSinkWriting> {
                                       if (cameraMissing) throw MediaFailure(media_failure::kNotRegistered);
                                       ++camera.made;
                                       return std::make_unique<FakeCameraWriter>(camera);
                                     }});
  }

  ~OutputStateTest() override {
    state.reset();  // cancels the freshness timer, which ends on its strand
    // The cancelled wait still has to run its handler; without this call it would be left in
    // timers when the members are destroyed.
    testing::runUntilIdle(timers);
  }

  // Every report written so far, as {type, fields}.
  std::vector<json::Json> reports() {
    // Reading removes the lines from the pipe, so each call returns the reports since the last
    // one. Some tests call it just to discard them.
    std::vector<json::Json> lines;
    std::istringstream text(controlPipe.readAvailable());
    for (std::string line; std::getline(text, line);) lines.push_back(json::Json::parse(line));
    return lines;
  }
  std::vector<std::string> reportTypes() {
    std::vector<std::string> types;
    for (const auto& line : reports()) types.push_back(line["type"]);
    return types;
  }
  // Every packet written to descriptor 3 so far; the channel's queue runs first.
  std::vector<testing::ParsedPacket> packets() {
    testing::runUntilIdle(channelQueue);
    const std::string bytes = framePipe.readAvailable();
    std::vector<testing::ParsedPacket> parsed;
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The loop ends quietly at the first bytes that do not parse, so a cut packet shows up as one
    // too few.
    while (auto packet = testing::parsePacket(rest)) {
      rest = rest.subspan(8 + packet->headerLength + packet->pixelBytes);
      parsed.push_back(std::move(*packet));
    }
    return parsed;
  }
  // One generated frame; the channel writes it before the next one is offered.
  void receive(std::uint64_t lease = 7, std::int32_t width = 64, std::int32_t height = 36) {
    state->receive(nv12(width, height), lease);
    // The channel holds one frame at a time. Without this run it would refuse the next frame, and
    // a packet would be missing.
    testing::runUntilIdle(channelQueue);
  }
  void advance(std::chrono::milliseconds span) {
    // Ten-millisecond steps let the freshness timer run at each point on the way instead of once
    // after a long jump.
    for (auto step = 0ms; step < span; step += 10ms) {
      clock.advance(10ms);
      testing::runUntilIdle(timers);
    }
  }

  platform::ManualClock clock;
  boost::asio::io_context timers;
  platform::Strand freshness{boost::asio::make_strand(timers.get_executor())};
  boost::asio::io_context channelQueue;
  testing::PipePair controlPipe;
  testing::PipePair framePipe;
  NativeControlOutput control{controlPipe.writeEnd()};
  NativeFrameOutput frames{framePipe.writeEnd(), channelQueue.get_executor()};
  CameraLog camera;
  bool cameraMissing = false;
  std::shared_ptr<NativeOutputState> state;
};

TEST_F(OutputStateTest, FirstFrameReportsReadyThenHealthThenReachesBothOutputs) {
  state->configure(true, true, true);
  state->start("s-1", 3, 7);
  receive();
  const auto first = reports();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (json::Json{{"event", "report"}, {"type", "result-ready"}, {"sessionId", "s-1"}, {"generation", 3}}));
  EXPECT_EQ(first[1]["type"], "source-health");
  EXPECT_EQ(first[1]["receivedWidth"], 64);
  EXPECT_EQ(first[1]["receivedHeight"], 36);
  EXPECT_EQ(first[1]["receivedAtMs"], double(clock.wallMilliseconds()));
  EXPECT_EQ(camera.sends, 1);
  auto written = packets();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].header["kind"], "remote");
  EXPECT_EQ(written[0].header["frameId"], 1);
  EXPECT_EQ(written[0].header["sessionId"], "s-1");
  EXPECT_EQ(written[0].header["cameraMuted"], false);

  clock.advance(50ms);
  receive();
  EXPECT_TRUE(reports().empty());  // health at most every 100 ms
  receive(8);                      // another session's lease
  // Only the two frames with lease 7 are counted. One packet is left below because the first was
  // already read above.
  EXPECT_EQ(state->frameID(), 2);
  EXPECT_EQ(packets().size(), 1u);
}

TEST_F(OutputStateTest, ReportsStaleOnceAfter500MsAndReadyWithTheNextFrame) {
  state->configure(true, true, true);
  state->start("s-1", 3, 7);
  advance(1000ms);
  EXPECT_TRUE(reports().empty());  // no frame yet: never stale

  receive();
  // Called to empty the pipe, so that the next check sees the stale report alone.
  reports();
  advance(600ms);
  EXPECT_EQ(reportTypes(), std::vector<std::string>{"result-stale"});
  EXPECT_EQ(camera.clears, 1);
  advance(300ms);
  EXPECT_TRUE(reports().empty());
  receive();
  // After a stale spell the next frame is reported as ready again, like the first of a session.
  // Health is due as well, since 900 ms have passed.
  EXPECT_EQ(reportTypes(), (std::vector<std::string>{"result-ready", "source-health"}));
}

TEST_F(OutputStateTest, MutedSendsThePrivacyFrameAndNoCameraOrInput) {
  state->configure(true, true, true);
  state->start("s-1", 3, 7);
  state->setMuted(true);
  receive(7, 48, 32);
  state->analysis(nv12(64, 36), double(clock.wallMilliseconds()), 7);
  // Muting wins over the switches: the system camera gets nothing although it is on, and the
  // analysis frame is dropped although input is on. Only the background frame, marked as muted, is
  // written.
  EXPECT_EQ(camera.sends, 0);
  auto written = packets();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].header["kind"], "remote");
  EXPECT_EQ(written[0].header["cameraMuted"], true);
  // The privacy frame takes the size of the frame it replaces, here 48 wide and not the usual 64.
  EXPECT_EQ(written[0].header["width"], 48);
  // RGBA of the background colour.
  EXPECT_EQ(written[0].pixels[0], NativePixelRenderer::kBackgroundRed);
  EXPECT_EQ(written[0].pixels[1], NativePixelRenderer::kBackgroundGreen);
  EXPECT_EQ(written[0].pixels[2], NativePixelRenderer::kBackgroundBlue);
}

TEST_F(OutputStateTest, InputPacketsFollowTheirSwitchAndRate) {
  // The switches are, in order, the system camera, the "remote" packets and the "input" packets;
  // only the last is on here.
  state->configure(false, false, true);
  state->start("s-1", 3, 7);
  receive();
  EXPECT_TRUE(packets().empty());  // no "remote" with the bridge off
  const double at = double(clock.wallMilliseconds());
  // The gap is measured from the last packet written, not the last frame seen: 40 is too soon
  // after 0, 80 is far enough, and 160 is again 80 later.
  const double times[] = {at, at + 40, at + 80, at + 160};
  for (double t : times) {
    state->analysis(nv12(768, 432), t, 7);
    testing::runUntilIdle(channelQueue);
  }
  // Three packets of 384 * 216 * 4 = 331,776 pixel bytes wait in the pipe, 995,328 in all. That is
  // just under the 1 MiB set in the fixture; a fourth would block this thread, which is also the
  // reader.
  auto written = packets();
  ASSERT_EQ(written.size(), 3u);  // the one 40 ms later is skipped
  EXPECT_EQ(written[0].header["kind"], "input");
  EXPECT_EQ(written[0].header["frameId"], 1);
  EXPECT_EQ(written[0].header["width"], 384);
  EXPECT_EQ(written[1].header["receivedAtMs"], at + 80);
}

TEST_F(OutputStateTest, VirtualCameraLivesFromConfigureUntilStopOrFailure) {
  cameraMissing = true;
  EXPECT_THROW(state->configure(true, false, false), MediaFailure);
  state->start("s-1", 3, 7);
  receive();
  EXPECT_TRUE(packets().empty());  // the switches applied despite the failure

  cameraMissing = false;
  state->configure(true, true, true);
  state->configure(true, true, true);
  // Configuring again with the camera on keeps the open writer instead of making another.
  EXPECT_EQ(camera.made, 1);
  // A lease that is not running stops nothing. The right one ends the session and closes the
  // camera, which gives the single close below.
  EXPECT_FALSE(state->stop(8));
  EXPECT_TRUE(state->stop(7));
  EXPECT_EQ(camera.closes, 1);
  state->start("s-2", 4, 9);
  receive(9);
  reports();
  EXPECT_EQ(camera.sends, 0);  // off until configured again

  state->configure(true, true, true);
  camera.failSend = true;
  // This makes a health report due, so the check below also fixes the order: health first, then
  // the camera error.
  clock.advance(200ms);
  receive(9);
  EXPECT_EQ(reportTypes(), (std::vector<std::string>{"source-health", "system-camera-error"}));
  EXPECT_FALSE(state->cameraEnabled());
  // One close came from stop(), the other from the failed send, which also turns the camera off.
  EXPECT_EQ(camera.closes, 2);
  EXPECT_EQ(packets().size(), 2u);  // descriptor 3 goes on
}

// A host that stops reading its pipe blocks the report writer, not the state: camera copies still
// reach descriptor 3 while the writer waits.
TEST_F(OutputStateTest, AStdoutNobodyReadsDoesNotDelayCameraCopies) {
  // Fill the control pipe so the next report blocks in write().
  const int flags = ::fcntl(controlPipe.writeEnd(), F_GETFL);
  ::fcntl(controlPipe.writeEnd(), F_SETFL, flags | O_NONBLOCK);
  // The descriptor is non-blocking while it is filled, so write() fails on a full pipe instead of
  // hanging. Blocking mode is then restored, because the report writer has to wait there.
  const std::string filler(4096, 'x');
  while (::write(controlPipe.writeEnd(), filler.data(), filler.size()) > 0) {
  }
  ::fcntl(controlPipe.writeEnd(), F_SETFL, flags & ~O_NONBLOCK);

  state->configure(false, false, true);
  state->start("s-1", 3, 7);
  // receive() gets its own thread since it stays in the report write until the pipe is read. A
  // frameID() above zero shows that the frame has been counted.
  std::thread delivery([&] { state->receive(nv12(64, 36), 7); });
  while (state->frameID() == 0) std::this_thread::yield();

  auto copied = std::async(std::launch::async, [&] { state->analysis(nv12(64, 36), 1e12, 7); });
  // If analysis() waited for the blocked report, this would time out. EXPECT lets the test go on
  // to read the pipe and join; returning here would destroy a thread that is still joinable and
  // end the process.
  EXPECT_EQ(copied.wait_for(30s), std::future_status::ready);
  testing::runUntilIdle(channelQueue);

  std::string rest;  // the host reads again
  while (rest.find("source-health") == std::string::npos) rest += controlPipe.readAvailable();
  delivery.join();
  EXPECT_LT(rest.find("result-ready"), rest.find("source-health"));
  auto written = packets();
  // The generated frame adds no packet because "remote" is off, so the only one is the camera
  // copy.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].header["kind"], "input");
}

}  // namespace
}  // namespace orvina::video
