// The room controller over a real RTC manager and loopback engine, in the room of a session that
// the service emulator (in this process) made: the emulator's bot reads and checks every event.
// The SDK side runs on io_contexts polled by the test on a manual clock; the engines, the hub and
// the bot run on their own threads, so waits on them poll with a bound.

#include "QuvaSDK/Stream/RoomController.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "QuvaEmulator/QuvaEmulator.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "Support/AsyncTestSupport.h"
#include "Support/LoopbackRtcRecorders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  void pollAll() {
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }
  std::shared_ptr<orvina::testing::Outcome<void>> run(boost::asio::awaitable<void> operation) {
    auto outcome = orvina::testing::start(main_, std::move(operation));
    EXPECT_TRUE(eventually([&] { return outcome->done; }));
    return outcome;
  }

  // A session made through the emulator's API, which starts its bot; its join information.
  std::pair<std::string, RealtimeSessionConnection> openSession() {
    const orvina::loopback::RecordedRequest request{
        "POST", std::string(orvina::emulator::EmulatorApi::kBasePath) + "/session", {{"X-Api-Key", "emulator-key"}},
        R"({"model":"q2.1"})"};
    const auto answer = emulator_->api().handle(request);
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
};

TEST_F(RoomControllerLoopbackTest, BotReceivesEveryEventInOrderWithinTheSchemaAndStopBeforeTheLeave) {
  const auto [sessionID, connection] = openSession();
  run(controller_->join(connection, [] {}))->rethrow();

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

}  // namespace
}  // namespace quva
