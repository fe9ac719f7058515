// One generation through the factory's whole graph against the real quva-emulator program: the
// session over HTTPS, the room over the loopback engine to the emulator's hub, the emulator's bot
// generating from the frames an external source pushes. The SDK side runs on io_contexts polled by
// the test on the machine's clock; the emulator, its bot and the engines run elsewhere, so every
// wait polls with a generous bound.

#include "QuvaSDK/Realtime/QuvaRealtimeFactory.h"

#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/Settings/Settings.h"
#include "Platform/Storage/KeyValueStore.h"
#include "QuvaSDK/Service/Network/ApiService.h"
#include "Support/AsyncTestSupport.h"
#include "Support/EmulatorTestSupport.h"
#include "Support/EmulatorProcess.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/ScriptableExternalSource.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using namespace std::chrono_literals;

class RealtimeFactoryEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session service of the graph names the settings' application id: the emulator and the
    // engines use the same.
    const std::string appID = orvina::platform::Settings::current().rtcAppId;
    emulator_ = std::make_unique<testing::EmulatorProcess>(QUVA_EMULATOR_PROGRAM,
                                                           std::vector<std::string>{"--rtc-app-id", appID});
    orvina::platform::CurlHttpTransportOptions http;
    http.extraCaFile = emulator_->authorityFile();
    transport_ = std::make_shared<orvina::platform::CurlHttpTransport>(http);

    QuvaRuntime runtime;
    runtime.mainExecutor = main_.get_executor();
    runtime.sdkExecutor = main_.get_executor();
    runtime.clock = &orvina::platform::SystemClock::shared();
    runtime.sleeper = &orvina::platform::AsioSleeper::shared();
    runtime.qualityHistory = std::make_shared<orvina::platform::InMemoryKeyValueStore>();

    orvina::platform::rtc_loopback::LoopbackRtcEngine::Options engine;
    engine.hubAddress = emulator_->roomHub();
    QuvaRealtimeFactory::Platform platform;
    platform.engineManager = RtcEngineManager::make(
        appID, std::make_shared<orvina::platform::rtc_loopback::LoopbackRtcEngineProvider>(engine),
        RtcRuntime{io_.get_executor(), runtime.clock, runtime.sleeper});
    platform.listCameraDevices = [] { return std::vector<CameraDevice>{}; };
    platform.frameInterpolation = std::make_shared<orvina::platform::UnsupportedFrameInterpolationPlatform>();
    platform.permissions = PermissionAuthorizationClient::live();
    engines_ = platform.engineManager;

    RealtimeConfiguration options;
    options.isAdaptiveQualityEnabled = true;
    components_ = QuvaRealtimeFactory::make(
        options, std::make_shared<ApiService>("emulator-key", emulator_->apiBaseUrl(), 10s, transport_), runtime,
        std::move(platform));
  }

  void TearDown() override {
    try {
      if (components_.connectionManager) await(components_.connectionManager->disconnect());
      if (components_.mediaController) await(components_.mediaController->stopLocalStream());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
    components_ = {};
    pollAll();
  }

  void pollAll() { orvina::testing::pollUntilIdle(io_, main_); }
  // Polls until `condition` holds; the source pushes a picture every 33 ms of real time.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return orvina::testing::eventually(
        condition,
        [&] {
          pollAll();
          if (source_ && pacer_.due()) source_->grantPushes(1);
        },
        limit);
  }
  template <class T>
  T await(boost::asio::awaitable<T> operation) {
    return orvina::testing::awaitOutcome(main_, std::move(operation), [&](const auto& done) { return eventually(done); });
  }

  std::vector<std::string> botEvents(const std::string& sessionID) {
    return orvina::testing::botEventNames(
        await(transport_->send(orvina::testing::botEventsRequest(emulator_->origin(), sessionID))).body);
  }

  boost::asio::io_context main_;
  boost::asio::io_context io_;
  std::unique_ptr<testing::EmulatorProcess> emulator_;
  std::shared_ptr<orvina::platform::CurlHttpTransport> transport_;
  std::shared_ptr<RtcEngineManager> engines_;
  QuvaRealtimeComponents components_;
  std::shared_ptr<testing::ScriptableExternalSource> source_;
  orvina::testing::FramePacer pacer_;
};

// External video, connect, a confirmed generation with its first generated frame, a drag, a
// condition change, then the connection teardown's reset: the bot hears "start", "tracks",
// "change_condition" and "stop" for one task, and the session is closed.
TEST_F(RealtimeFactoryEmulatorTest, AGenerationRunsThroughTheWiredGraph) {
  testing::ScriptableExternalSource::Options sourceOptions;
  sourceOptions.videoFormat = testing::videoFormatOf(640, 360);
  source_ = std::make_shared<testing::ScriptableExternalSource>(sourceOptions);
  await(components_.mediaController->createExternalVideoStream(source_, std::nullopt));
  const auto format = await(components_.mediaController->currentVideoFormat());
  ASSERT_TRUE(format);

  await(components_.connectionManager->connect(
      RealtimeModel::q2_1, *format, std::nullopt, false, [] { return true; },
      [](std::string, QuvaError error) -> boost::asio::awaitable<void> {
        ADD_FAILURE() << "heartbeat failure: " << error.what();
        co_return;
      }));
  const std::string sessionID = await(components_.connectionManager->currentSessionID());
  ASSERT_FALSE(sessionID.empty());

  const auto size = components_.mediaService->resolveGenerationSize(
      RealtimeSize{double(format->width), double(format->height)});
  RealtimeVideoFormat generationFormat = *format;
  generationFormat.width = std::int64_t(size.width);
  generationFormat.height = std::int64_t(size.height);
  const bool padding = format->width * generationFormat.height != format->height * generationFormat.width;
  // A small downlink size, as a low quality level would agree: the emulator's bot generates every
  // frame at the target size, and at full size under the sanitizers its event handling lags by
  // seconds.
  const auto targetSize = std::optional<RealtimeSize>(RealtimeSize{576, 324});
  const std::string taskID = await(components_.generationManager->start(
      *format, targetSize, RealtimeContext("a portrait"), true, generationFormat, padding, [] {}));
  EXPECT_EQ(taskID.size(), 36u);
  EXPECT_TRUE(components_.streamController->hasGenerationTask());
  EXPECT_EQ(await(components_.generationManager->currentContext()), RealtimeContext("a portrait"));

  // A drag over the view reaches the bot as the generation's track signal.
  await(components_.mediaController->submitInteraction(
      InteractionFrame{{RealtimePoint{320, 180}}, RealtimeSize{640, 360}, VideoContentMode::fit}));
  ASSERT_TRUE(eventually([&] { return botEvents(sessionID).size() >= 2; }));

  await(components_.generationManager->changeCondition(taskID, *format, RealtimeContext("a knight"), false,
                                                       generationFormat, padding, [] {}));
  await(components_.generationManager->reset(""));
  EXPECT_FALSE(components_.streamController->hasGenerationTask());
  EXPECT_EQ(await(components_.generationManager->currentContext()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return botEvents(sessionID).size() >= 4; }));
  EXPECT_EQ(botEvents(sessionID), (std::vector<std::string>{"start", "tracks", "change_condition", "stop"}));

  EXPECT_EQ(await(components_.connectionManager->disconnect()), std::optional<std::string>(sessionID));
  await(components_.mediaController->stopLocalStream());
  EXPECT_FALSE(engines_->isLent());
}

}  // namespace
}  // namespace quva
