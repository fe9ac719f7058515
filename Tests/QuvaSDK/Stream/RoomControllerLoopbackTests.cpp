// The room controller over a real RTC manager and loopback engine, in the room of a session that
// the service emulator (in this process) made: the emulator's bot reads and checks every event. With
// the interaction controller in front of it and the render controller behind the RTC manager, the
// same session carries trajectories to the bot and the bot's video and sound back to the host.
// The SDK side runs on io_contexts polled by the test on a manual clock; the engines, the hub and
// the bot run on their own threads, so waits on them poll with a bound.

#include "QuvaSDK/Stream/RoomController.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "QuvaEmulator/BotTone.h"
#include "QuvaEmulator/QuvaEmulator.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Media/Interaction/InteractionController.h"
#include "QuvaSDK/Render/RenderController.h"
#include "Support/AsyncTestSupport.h"
#include "Support/EmulatorTestSupport.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/PostedWork.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::emulator::BotEventRecord;

constexpr const char* kAppId = "stream-loopback-app";

class RoomControllerLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvina::emulator::EmulatorConfig config;
    config.rtcAppId = kAppId;
    emulator_ = std::make_unique<orvina::emulator::QuvaEmulator>(config);

    orvina::platform::rtc_loopback::LoopbackRtcEngine::Options options;
    options.hubAddress = emulator_->hubAddress();
    options.clock = &clock_;
    options.sleeper = &clock_;
    auto provider = std::make_shared<orvina::platform::rtc_loopback::LoopbackRtcEngineProvider>(options);
    auto engines = RtcEngineManager::make(kAppId, provider, RtcRuntime{io_.get_executor(), &clock_, &clock_});
    rtc_ = RtcManager::make(engines, 15s, {main_.get_executor(), io_.get_executor(), &clock_});
    run(rtc_->initialize())->rethrow();
    controller_ = RoomController::make(rtc_, main_.get_executor(), nullptr, clock_, RoomHeartbeatSleeper::live(clock_));
  }

  void TearDown() override {
    controller_.reset();
    if (rtc_) run(rtc_->destroy());
  }

  bool eventually(const std::function<bool()>& condition) {
    return orvina::testing::eventually(condition, [&] { pollAll(); });
  }
  void pollAll() { orvina::testing::pollUntilIdle(io_, main_); }
  std::shared_ptr<orvina::testing::Outcome<void>> run(boost::asio::awaitable<void> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    EXPECT_TRUE(eventually([&] { return outcome->done; }));
    return outcome;
  }
  void onMain(const std::function<void()>& work) {
    ASSERT_TRUE(orvina::testing::runPosted(main_, work, [&] { pollAll(); }));
  }

  // Waits for the bot to be in the room, as a session does before it starts a task (the bot would
  // never see an event sent before it joined), and subscribes to its media.
  bool subscribeToBot(const RealtimeSessionConnection& connection) {
    return connection.botName && eventually([&] {
      try {
        rtc_->subscribeRemoteVideo(*connection.botName, true);
        rtc_->subscribeRemoteAudio(*connection.botName, true);
        return true;
      } catch (const QuvaError&) {
        return false;  // the bot's account is not known yet
      }
    });
  }

  // The user's camera as the SDK sends it: external NV12 frames, 40 ms of media and clock a step.
  void publishCamera() {
    rtc_->configureVideoEncoding({64, 36, 30, 100, 400});
    rtc_->useExternalVideoSource();
    rtc_->publishLocalVideo();
  }
  void pushCameraFrame() {
    const ByteBuffer data(std::vector<std::uint8_t>(std::size_t(64 * 36 * 3 / 2), 90));
    rtc_->pushExternalVideoFrame(VideoFrame(VideoFormat{64, 36, VideoPixelFormat::nv12}, cameraMs_ * 1000,
                                            VideoRotation::rotation0,
                                            VideoFramePlanes{VideoFramePlane(data, 64, 0, 64 * 36),
                                                             VideoFramePlane(data, 64, 64 * 36, 64 * 18)}));
    cameraMs_ += 40;
    clock_.advance(std::chrono::milliseconds(40));
  }

  // A session made through the emulator's API, which starts its bot; its join information.
  std::pair<std::string, RealtimeSessionConnection> openSession() {
    const orvina::loopback::RecordedRequest request{
        "POST", std::string(orvina::emulator::EmulatorApi::kBasePath) + "/session", {{"X-Api-Key", "emulator-key"}},
        R"({"model":"q2.1"})"};
    const auto answer = orvina::loopback::settle(emulator_->api().handle(request));
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto data = nlohmann::json::parse(answer.body).at("data");
    const auto extra = nlohmann::json::parse(data.at("modelExtra").get<std::string>());
    return {data.at("sessionUid").get<std::string>(),
            {extra.at("room_id"), extra.at("rtc_user_id"), extra.at("room_token"), extra.at("rtc_bot_id")}};
  }

  orvina::platform::ManualClock clock_;
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  std::unique_ptr<orvina::emulator::QuvaEmulator> emulator_;
  std::shared_ptr<RtcManager> rtc_;
  std::shared_ptr<RoomController> controller_;
  std::int64_t cameraMs_ = 1000;
};

RealtimeVideoFormat cameraFormat() {
  RealtimeVideoFormat format;
  format.width = 64;
  format.height = 36;
  format.fps = 24;
  return format;
}

// What the interaction controller sends goes out as the room controller's "tracks".
boost::asio::awaitable<void> sendThroughRoom(std::shared_ptr<RoomController> room, std::string taskID,
                                             std::vector<RealtimePoint> points) {
  auto send = room->sendTracks(std::move(taskID), std::move(points));
  co_await std::move(send);
}

TEST_F(RoomControllerLoopbackTest, BotReceivesEveryEventInOrderWithinTheSchemaAndStopBeforeTheLeave) {
  const auto [sessionID, connection] = openSession();
  run(controller_->join(connection, [] {}))->rethrow();
  ASSERT_TRUE(subscribeToBot(connection));

  RealtimeVideoFormat format;
  format.width = 640;
  format.height = 360;
  format.fps = 24;
  const RealtimeContext context(std::string(2048, 'p'), "https://cdn.example/ref/a.png");
  run(controller_->startGeneration("task-1", format, RealtimeSize{720, 1280}, context, true, true))->rethrow();
  run(controller_->changeGenerationCondition("task-1", format, std::nullopt, RealtimeContext("q"), false, false))
      ->rethrow();
  run(controller_->changeTargetSize("task-1", {480, 270}, [] {}))->rethrow();
  run(controller_->sendTracks("task-1", {{0.25, 0.5}, {1, 0}}))->rethrow();
  for (int beat = 0; beat < 2; ++beat) {
    clock_.advance(RoomHeartbeatSleeper::livePeriod);
    pollAll();
  }
  run(controller_->stopGeneration("task-1"))->rethrow();
  run(controller_->leave())->rethrow();

  const auto record = emulator_->botEvents(sessionID);
  ASSERT_TRUE(record);
  ASSERT_TRUE(eventually([&] {
    const auto entries = record->entries();
    return !entries.empty() && entries.back().kind == "leave";
  })) << record->toJson().dump();
  std::vector<std::string> seen;
  for (const auto& entry : record->entries()) {
    seen.push_back(entry.kind == "leave" ? "leave" : entry.event);
    EXPECT_FALSE(entry.violation) << entry.event << ": " << *entry.violation;
    if (entry.kind == "event" && entry.event != "heartbeat") {
      EXPECT_EQ(entry.uid, "task-1");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "change_condition", "change_target_size", "tracks", "heartbeat",
                                            "heartbeat", "stop", "leave"}));
  EXPECT_GE(record->entries().front().packets, 3u);  // the 2 KB prompt went out in fragments
}

// A trajectory drawn over the generated video while a task runs: the interaction controller maps the
// view's points onto the media's unit square (a letterboxed 16:9 picture here; a point on the bar is
// dropped), the room controller sends them, and the bot gets exactly those normalised points.
TEST_F(RoomControllerLoopbackTest, ATrajectoryDrawnMidGenerationReachesTheBotNormalised) {
  const auto [sessionID, connection] = openSession();
  run(controller_->join(connection, [] {}))->rethrow();
  ASSERT_TRUE(subscribeToBot(connection));
  run(controller_->startGeneration("task-1", cameraFormat(), RealtimeSize{32, 18}, RealtimeContext("p"), false, true))
      ->rethrow();
  const auto interaction = InteractionController::make(
      main_.get_executor(), [room = controller_](std::string taskID, std::vector<RealtimePoint> points) {
        return sendThroughRoom(room, std::move(taskID), std::move(points));
      });
  run(interaction->startInteraction("task-1", cameraFormat()))->rethrow();
  // 64x36 media fit into 1280x1000: shown at 1280x720, 140 points below the top.
  InteractionFrame frame{{{640, 500}, {320, 320}, {10, 50}, {960, 680}}, {1280, 1000}, VideoContentMode::fit};
  run(interaction->submitInteraction(std::move(frame)))->rethrow();

  const auto bot = emulator_->bot(sessionID);
  ASSERT_TRUE(bot);
  using Points = std::vector<orvina::emulator::GenerationBot::TrackPoint>;
  ASSERT_TRUE(eventually([&] { return bot->lastTracks().has_value(); }))
      << emulator_->botEvents(sessionID)->toJson().dump();
  EXPECT_EQ(*bot->lastTracks(), (Points{{0.5, 0.5}, {0.25, 0.25}, {0.75, 0.75}}));
  EXPECT_TRUE(bot->generating()) << "the batch came mid-generation";

  run(interaction->stopInteraction())->rethrow();
  run(controller_->stopGeneration("task-1"))->rethrow();
  run(controller_->leave())->rethrow();
}

// The bot's tone through the user's RTC manager and the render controller to the host's listener:
// one stream, its first frame flagged, 10 ms packets of 48 kHz mono at growing times, the tone's
// samples intact; the generated video on the same stream.
TEST_F(RoomControllerLoopbackTest, TheBotsToneReachesTheHostListenerBesideItsVideo) {
  // A plain variable, not a structured binding: clang 14 cannot capture bindings in a lambda.
  const RealtimeSessionConnection connection = openSession().second;
  run(controller_->join(connection, [] {}))->rethrow();
  publishCamera();
  ASSERT_TRUE(subscribeToBot(connection));

  std::mutex lock;
  std::vector<RealtimeMediaFrame> received;
  RenderController::Options options;
  options.rtcManager = rtc_;
  options.mainExecutor = main_.get_executor();
  options.backgroundExecutor = io_.get_executor();
  options.sleeper = &clock_;
  auto render = RenderController::make(std::move(options));
  onMain([&] {
    render->setRemoteMediaFrameListener([&](const RealtimeMediaFrame& frame) {
      std::lock_guard guard(lock);
      received.push_back(frame);
    });
    render->setRemoteStream(RemoteStream{connection.roomID, *connection.botName});
  });
  run(controller_->startGeneration("task-1", cameraFormat(), RealtimeSize{32, 18}, RealtimeContext("p"), false, true))
      ->rethrow();

  const auto of = [&](bool audio) {
    std::lock_guard guard(lock);
    std::vector<RealtimeMediaFrame> kept;
    for (const auto& frame : received) {
      if (std::holds_alternative<RealtimeAudioFrame>(frame.content) == audio) kept.push_back(frame);
    }
    return kept;
  };
  ASSERT_TRUE(orvina::testing::eventually([&] { return of(true).size() >= 12 && !of(false).empty(); }, [&] {
    pushCameraFrame();
    pollAll();
  })) << of(true).size() << " audio, " << of(false).size() << " video frames";

  const auto audio = of(true);
  EXPECT_TRUE(audio.front().isDiscontinuous);
  EXPECT_EQ(of(false).front().streamID, audio.front().streamID);
  int peak = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].streamID, audio.front().streamID);
    const auto& samples = std::get<RealtimeAudioFrame>(audio[i].content);
    ASSERT_EQ(samples.sampleRate, orvina::emulator::BotTone::kSampleRate);
    ASSERT_EQ(samples.channels, 1);
    ASSERT_EQ(samples.samplesPerChannel, orvina::emulator::BotTone::kSamplesPerPacket);
    if (i > 0) {
      EXPECT_GT(audio[i].presentationTimeStamp(), audio[i - 1].presentationTimeStamp()) << "frame " << i;
    }
    const auto bytes = samples.data.bytes();
    for (std::size_t byte = 0; byte + 1 < bytes.size(); byte += 2) {
      peak = std::max(peak, std::abs(int(std::int16_t(std::uint16_t(bytes[byte] | (bytes[byte + 1] << 8))))));
    }
  }
  EXPECT_GT(peak, orvina::emulator::BotTone::kAmplitude * 9 / 10);
  EXPECT_LE(peak, int(orvina::emulator::BotTone::kAmplitude));

  onMain([&] { render->setRemoteMediaFrameListener({}); });
  run(controller_->stopGeneration("task-1"))->rethrow();
  run(controller_->leave())->rethrow();
}

}  // namespace
}  // namespace quva
