#pragma once

// A NativeHost on one polled io_context with a manual clock, the synthetic camera, the fake codec,
// pipes for standard output and descriptor 3, and the recording SDK fakes.

#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "OrvinaQuvaVideo/Host/NativeHost.h"
#include "OrvinaQuvaVideo/Output/NativeOutputState.h"
#include "OrvinaQuvaVideo/Support/FakeSessionSdk.h"
#include "OrvinaQuvaVideo/Support/PipePair.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Media/SyntheticCameraBackend.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeH264Codec.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvina::testing {

// The synthetic camera (the default), a portrait camera whose frames the test hands over itself,
// and our own virtual camera, which is never offered.
class TestCameras final : public platform::CameraBackend {
 public:
  static constexpr std::string_view kHandCamera = "hand-camera";

  explicit TestCameras(platform::ManualClock& clock) : synthetic_(clock, clock) {}

  std::vector<platform::PlatformCamera> listCameras() const override {
    auto cameras = synthetic_.listCameras();
    cameras.push_back({std::string(kHandCamera), "Hand Camera", false, platform::CameraKind::external});
    cameras.push_back({"v4l2:loopback", "Orvina Camera", false, platform::CameraKind::external});
    return cameras;
  }
  std::unique_ptr<platform::CameraInput> open(std::string_view id, platform::Executor executor) override {
    if (id != kHandCamera) return synthetic_.open(id, std::move(executor));
    return std::make_unique<HandInput>(*this);
  }

  // Hands one NV12 frame to the streaming hand camera, as its capture thread would.
  bool deliver(std::int32_t width = 1080, std::int32_t height = 1920) {
    if (!onFrame) return false;
    onFrame({platform::MutablePixelBuffer(platform::PixelFormat::nv12VideoRange, width, height).freeze(), 0});
    return true;
  }

 private:
  struct HandInput final : platform::CameraInput {
    explicit HandInput(TestCameras& owner) : owner(owner) {}
    ~HandInput() override { owner.onFrame = nullptr; }
    const std::vector<platform::CameraFormat>& formats() const override { return offered; }
    void configure(const platform::CameraFormat&, platform::MediaTime) override {}
    void startStreaming(FrameHandler frames, FailureHandler) override { owner.onFrame = std::move(frames); }
    void stopStreaming() override { owner.onFrame = nullptr; }
    std::uint64_t droppedFrames() const override { return 0; }
    TestCameras& owner;
    std::vector<platform::CameraFormat> offered = {
        {1080, 1920, {{platform::MediaTime(1, 30), platform::MediaTime(1, 5)}}, 1}};
  };

  platform::SyntheticCameraBackend synthetic_;
  platform::CameraInput::FrameHandler onFrame;
};

class HostFixture : public ::testing::Test {
 protected:
  // With `ownFrameQueue` the frame channel writes on `framesQueue`, which only the test runs;
  // otherwise on `io` with everything else.
  explicit HostFixture(bool ownFrameQueue = false) : ownFrameQueue_(ownFrameQueue) {
    ::fcntl(framesPipe.writeEnd(), F_SETPIPE_SZ, 1 << 20);
    ::fcntl(framesPipe.readEnd(), F_SETFL, O_NONBLOCK);
  }

  ~HostFixture() override {
    // Closes whatever session or camera is left, then lets every queued handler end.
    auto stopped = start(io, host->stop());
    runUntilIdle(io);
    host.reset();
    mediaOutput.reset();
    runUntilIdle(io);
  }

  // Sends one command line and returns the reply, once everything ready has run.
  json::Json command(const std::string& line) {
    auto done = start(io, host->handle(*json::parse(line)));
    runUntilIdle(io);
    EXPECT_TRUE(done->done) << line;
    return lastReply();
  }

  // A command left running (it waits for a gate); its reply comes with a later lastReply().
  void begin(const std::string& line) {
    pending.push_back(start(io, host->handle(*json::parse(line))));
    runUntilIdle(io);
  }

  // Reads standard output: replies go to `replies`, reports to `reports`; returns the last reply.
  json::Json lastReply() {
    std::istringstream text(stdoutPipe.readAvailable());
    for (std::string line; std::getline(text, line);) {
      auto object = json::Json::parse(line);
      (object.contains("event") ? reports : replies).push_back(std::move(object));
    }
    return replies.empty() ? json::Json() : replies.back();
  }

  std::vector<std::string> reportTypes() {
    lastReply();
    std::vector<std::string> types;
    for (const auto& report : reports) types.push_back(report["type"]);
    return types;
  }

  // A "start" of session "host-1", generation 3; `extra` adds payload members.
  static std::string startLine(const std::string& extra = "", const std::string& image = tinyPng(),
                               const std::string& key = R"( key-1\n)") {
    return R"({"id":"s","action":"start","payload":{"provider":"quva","videoModel":"q2.1","sessionId":"host-1",)"
           R"("generation":3,"temporaryApiKey":")" +
           key + R"(","imageData":")" + image + "\"" + extra + "}}";
  }
  // A data URL of the four bytes "PNG!".
  static std::string tinyPng() { return "data:image/png;base64,UE5HIQ=="; }

  const bool ownFrameQueue_;
  boost::asio::io_context io;
  boost::asio::io_context framesQueue;
  platform::ManualClock clock;
  FakeH264Codec codecs;
  TestCameras cameras{clock};
  PipePair stdoutPipe;
  PipePair framesPipe;
  video::NativeControlOutput output{stdoutPipe.writeEnd()};
  video::NativeFrameOutput frames{framesPipe.writeEnd(),
                                  ownFrameQueue_ ? framesQueue.get_executor() : io.get_executor()};
  std::shared_ptr<video::NativeOutputState> mediaOutput = video::NativeOutputState::make(
      {output, frames, clock, clock, boost::asio::make_strand(io.get_executor()), video::CameraSinkWriterFactory()});
  FakeSessionSdk sdk{
      quva::QuvaRuntime{io.get_executor(), io.get_executor(), &clock, &clock, nullptr, nullptr, {}, {}, {}}};
  std::unique_ptr<video::NativeHost> host = std::make_unique<video::NativeHost>(video::NativeHost::Dependencies{
      io.get_executor(), output, frames, mediaOutput, sdk, cameras, boost::asio::make_strand(io.get_executor()), codecs,
      clock, clock});
  std::vector<std::shared_ptr<Outcome<void>>> pending;
  std::vector<json::Json> replies;
  std::vector<json::Json> reports;
};

}  // namespace orvina::testing
