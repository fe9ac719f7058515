#pragma once

// The public realtime manager as an embedding program drives it, made by a client against the real
// quva-emulator program: the session over HTTPS with the emulator's authority, the room over the
// loopback engine to the emulator's hub, the emulator's bot generating from the frames of a test
// external source. The SDK runs on one io_context polled by the test on the machine's clock; the
// emulator, its bot and the engine run elsewhere, so every wait polls with a generous bound.
//
// Each test starts its own emulator and exports its environment, then reads its settings from that
// environment and gives the client an RTC engine manager of its own on them: the process's settings
// and engine are read once, for whichever test came first, so the tests also pass in one process.
// A test fixture derived from this one may set the manager's options and the source's format in its
// constructor.

#include "QuvaSDK/Core/QuvaClient.h"

#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/Interpolation/SystemFrameInterpolation.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/Settings/Settings.h"
#include "Platform/Storage/KeyValueStore.h"
#include "Support/AsyncTestSupport.h"
#include "Support/EmulatorTestSupport.h"
#include "Support/EmulatorProcess.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/RealtimeStatePrinter.h"
#include "Support/ScriptableExternalSource.h"
#include "Support/TestFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace quva::testing {

using namespace std::chrono_literals;

inline constexpr const char* kAppId = "9a3c6e1f0b2d4c5e8f7a6b5c4d3e2f10";

// The process's transport, counting the session closes that pass through it.
class CountingTransport final : public orvina::platform::HttpTransport {
 public:
  explicit CountingTransport(std::shared_ptr<orvina::platform::HttpTransport> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<orvina::platform::HttpResponse> send(orvina::platform::HttpRequest request) override {
    if (request.method == "DELETE") {
      std::lock_guard guard(mutex_);
      ++deletes_;
    }
    co_return co_await inner_->send(std::move(request));
  }
  int deletes() const {
    std::lock_guard guard(mutex_);
    return deletes_;
  }

 private:
  std::shared_ptr<orvina::platform::HttpTransport> inner_;
  mutable std::mutex mutex_;
  int deletes_ = 0;
};

// One remote video frame as the manager's listener got it.
struct ReceivedFrame {
  MediaTime presentationTime;
  orvina::platform::PixelFormat format;
};

class RealtimeManagerEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ =
        std::make_unique<EmulatorProcess>(QUVA_EMULATOR_PROGRAM, std::vector<std::string>{"--rtc-app-id", kAppId});
    for (const auto& [name, value] : emulator_->startup().at("environment").items()) {
      ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);
    }
    ::setenv("QUVA_USER_DEFAULTS_FILE", (folder_ / "defaults.json").c_str(), 1);
    const auto settings = orvina::platform::Settings::fromEnvironment();
    ASSERT_EQ(settings.roomHubAddress, emulator_->roomHub());
    ASSERT_EQ(settings.rtcAppId, kAppId);

    transport_ = std::make_shared<CountingTransport>(std::make_shared<orvina::platform::CurlHttpTransport>(
        orvina::platform::CurlHttpTransportOptions::fromSettings(settings)));
    QuvaRuntime runtime;
    runtime.mainExecutor = main_.get_executor();
    runtime.sdkExecutor = main_.get_executor();
    runtime.clock = &orvina::platform::SystemClock::shared();
    runtime.sleeper = &orvina::platform::AsioSleeper::shared();
    runtime.urlSession = transport_;
    runtime.qualityHistory = std::make_shared<orvina::platform::InMemoryKeyValueStore>();
    runtime.settings = settings;
    orvina::platform::rtc_loopback::LoopbackRtcEngine::Options engine;
    engine.hubAddress = settings.roomHubAddress;
    engine.settings = settings;
    QuvaRealtimeFactory::Platform platform;
    platform.engineManager = RtcEngineManager::make(
        settings.rtcAppId, std::make_shared<orvina::platform::rtc_loopback::LoopbackRtcEngineProvider>(engine),
        RtcRuntime{main_.get_executor(), runtime.clock, runtime.sleeper});
    platform.listCameraDevices = [] { return std::vector<CameraDevice>{}; };
    platform.frameInterpolation = orvina::platform::systemFrameInterpolationPlatform();
    platform.permissions = PermissionAuthorizationClient::live();
    const std::string key = emulator_->startup().at("api_keys").at(0);
    client_ = std::make_unique<QuvaClient>(QuvaConfiguration(key, QuvaEnvironment::global, QuvaLoggerOption::all),
                                           std::move(runtime), std::move(platform));
    manager_ = client_->createRealtimeManager(options_);
    source_ =
        std::make_shared<ScriptableExternalSource>(ScriptableExternalSource::Options{.videoFormat = sourceFormat_});

    await(manager_->setStateListener([this](const RealtimeState& state) {
      std::lock_guard guard(mutex_);
      states_.push_back(state);
    }));
    await(manager_->setRemoteMediaFrameListener([this](const RealtimeMediaFrame& frame) {
      const auto* video = std::get_if<RealtimeVideoFrame>(&frame.content);
      if (!video) return;
      std::lock_guard guard(mutex_);
      ++remoteFrames_;
      videoFrames_.push_back({video->presentationTimeStamp(), video->pixelBuffer().format()});
    }));
    takeStates();  // the listener hears the current state at once
  }

  void TearDown() override {
    if (manager_) await(manager_->close());
    manager_.reset();
    pollAll();
  }

  void pollAll() { orvina::testing::pollUntilIdle(main_); }
  // Polls until `condition` holds, letting the source push a picture every 33 ms of real time.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return orvina::testing::eventually(
        condition,
        [&] {
          pollAll();
          if (pacer_.due()) source_->grantPushes(1);
        },
        limit);
  }
  template <class T>
  T await(boost::asio::awaitable<T> operation) {
    return orvina::testing::awaitOutcome(main_, std::move(operation), [&](const auto& done) { return eventually(done); });
  }

  std::vector<RealtimeState> takeStates() {
    pollAll();
    std::lock_guard guard(mutex_);
    return std::exchange(states_, {});
  }
  std::size_t remoteFrames() {
    std::lock_guard guard(mutex_);
    return remoteFrames_;
  }
  std::vector<ReceivedFrame> videoFrames() {
    std::lock_guard guard(mutex_);
    return videoFrames_;
  }
  void setSwitch(const std::string& name, bool on) {
    ASSERT_EQ(await(transport_->send(orvina::testing::switchRequest(emulator_->origin(), name, on))).statusCode, 204);
  }
  std::vector<std::string> botEvents(const std::string& sessionID) {
    return orvina::testing::botEventNames(
        await(transport_->send(orvina::testing::botEventsRequest(emulator_->origin(), sessionID))).body);
  }

  // An external stream, then a generation started from it: the road of a host's "start".
  RealtimeState startGenerating() {
    stream_ = await(manager_->createExternalVideoStream(source_));
    EXPECT_EQ(takeStates(), (std::vector<RealtimeState>{{RealtimeConnectionState::preparing, {}, {}, {}},
                                                        {RealtimeConnectionState::ready, {}, {}, {}}}));
    await(manager_->startGeneration(stream_, RealtimeContext("a portrait in oil")));
    const auto states = takeStates();
    EXPECT_EQ(states.size(), 3u);
    if (states.size() != 3u) return {};
    EXPECT_EQ(states[0], (RealtimeState{RealtimeConnectionState::connecting, {}, {}, {}}));
    EXPECT_EQ(states[1].connectionState, RealtimeConnectionState::connected);
    EXPECT_TRUE(states[1].sessionID && !states[1].sessionID->empty());
    EXPECT_FALSE(states[1].taskID);
    EXPECT_EQ(states[2].connectionState, RealtimeConnectionState::generating);
    EXPECT_EQ(states[2].sessionID, states[1].sessionID);
    EXPECT_TRUE(states[2].taskID && states[2].taskID->starts_with("task-"));
    return states[2];
  }

  const std::filesystem::path folder_ = orvina::testing::freshTestFolder("realtime-manager-emulator");
  boost::asio::io_context main_;
  std::unique_ptr<EmulatorProcess> emulator_;
  std::shared_ptr<CountingTransport> transport_;
  std::unique_ptr<QuvaClient> client_;
  std::shared_ptr<QuvaRealtimeManaging> manager_;
  std::shared_ptr<ScriptableExternalSource> source_;
  RealtimeMediaStream stream_;
  orvina::testing::FramePacer pacer_;
  std::mutex mutex_;  // states arrive on the main executor, frames on the dispatcher's strand
  std::vector<RealtimeState> states_;
  std::size_t remoteFrames_ = 0;
  std::vector<ReceivedFrame> videoFrames_;
  // Set by a derived fixture's constructor: the manager's options and the source's format.
  RealtimeConfiguration options_{RealtimeModel::q2_1, false, true};
  RealtimeVideoFormat sourceFormat_ = videoFormatOf(1280, 720);
};

}  // namespace quva::testing
