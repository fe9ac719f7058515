// The connection manager against the real quva-emulator program: the session over HTTPS, the room
// over the loopback engine to the emulator's hub, the real stream, room, quality and render
// controllers. The SDK side runs on io_contexts polled by the test on the machine's clock; the
// emulator and the engines run elsewhere, so every wait polls with a generous bound.

#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"

#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/Storage/KeyValueStore.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Media/Interaction/InteractionController.h"
#include "QuvaSDK/Render/RenderController.h"
#include "QuvaSDK/Service/Network/ApiService.h"
#include "QuvaSDK/Stream/RoomController.h"
#include "QuvaSDK/Stream/StreamController.h"
#include "Support/AsyncTestSupport.h"
#include "Support/EmulatorTestSupport.h"
#include "Support/EmulatorProcess.h"
#include "Support/LoopbackRtcRecorders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace quva {
namespace {

using namespace std::chrono_literals;

// The emulator, the session service and the engine manager are all given this same ID.
constexpr const char* kAppId = "9a3c6e1f0b2d4c5e8f7a6b5c4d3e2f10";

// Passes every request to the real transport and keeps "<method> <url>" of each.
class RecordingHttpTransport final : public orvina::platform::HttpTransport {
 public:
  explicit RecordingHttpTransport(std::shared_ptr<orvina::platform::HttpTransport> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<orvina::platform::HttpResponse> send(orvina::platform::HttpRequest request) override {
    {
      // The lock ends with this block, before the co_await. A std::mutex must be unlocked by the
      // thread that locked it, and a coroutine may resume on another one.
      std::lock_guard guard(mutex_);
      // Written before the request is sent, so requests that fail are counted too.
      requests_.push_back(request.method + " " + request.url);
    }
    co_return co_await inner_->send(std::move(request));
  }
  // Counts requests by exact method and by the end of the URL, so the emulator's host and port
  // need not be known. With "POST" and "/session", a line ending in "/session" counts, but one
  // ending in "/session/abc/heartbeat" does not.
  std::size_t count(std::string_view method, std::string_view urlEnd) const {
    std::lock_guard guard(mutex_);
    return std::size_t(std::count_if(requests_.begin(), requests_.end(), [&](const std::string& line) {
      return line.starts_with(std::string(method) + " ") && line.ends_with(urlEnd);
    }));
  }

 private:
  const std::shared_ptr<orvina::platform::HttpTransport> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Builds the SDK's connection stack around one emulator process per test. The test thread drives
// main_ and io_ through await() and eventually(); nothing posted to them runs between those calls.
class ConnectionEmulatorTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the emulator first, because its certificate file, API address and
  // hub address configure the layers above, then transport, sessions, RTC, room, stream, render
  // and at last the manager that ties them together.
  void SetUp() override {
    emulator_ = std::make_unique<testing::EmulatorProcess>(QUVA_EMULATOR_PROGRAM,
                                                           std::vector<std::string>{"--rtc-app-id", kAppId});
    orvina::platform::CurlHttpTransportOptions http;
    // The HTTPS client has to accept the emulator's certificate, so the emulator's own authority
    // is added to the trusted ones.
    http.extraCaFile = emulator_->authorityFile();
    transport_ = std::make_shared<RecordingHttpTransport>(std::make_shared<orvina::platform::CurlHttpTransport>(http));
    auto& clock = orvina::platform::SystemClock::shared();
    auto& sleeper = orvina::platform::AsioSleeper::shared();
    // A short heartbeat interval, so that the test sees the heartbeat running.
    sessions_ = std::make_shared<RealtimeSessionService>(
        std::make_shared<ApiService>("emulator-key", emulator_->apiBaseUrl(), 10s, transport_), main_.get_executor(),
        RealtimeHeartbeatSleeper::every(sleeper, 100ms), kAppId);

    orvina::platform::rtc_loopback::LoopbackRtcEngine::Options engine;
    // The engine meets the emulator's bot through this hub; the HTTPS session and the room must
    // belong to the same emulator.
    engine.hubAddress = emulator_->roomHub();
    auto engines = RtcEngineManager::make(
        kAppId, std::make_shared<orvina::platform::rtc_loopback::LoopbackRtcEngineProvider>(engine),
        RtcRuntime{io_.get_executor(), &clock, &sleeper});
    rtc_ = RtcManager::make(engines, 15s, {main_.get_executor(), io_.get_executor(), &sleeper});
    // The room shares rtc_ with the encoding, quality and render controllers, so they all act on
    // one engine.
    room_ = RoomController::make(rtc_, main_.get_executor(), nullptr, sleeper, RoomHeartbeatSleeper::live(sleeper));
    StreamController::Dependencies d;
    d.rtcManager = rtc_;
    d.roomController = room_;
    d.encodingController = std::make_shared<EncodingController>(rtc_);
    d.qualityController =
        QualityController::make(rtc_, std::make_shared<orvina::platform::InMemoryKeyValueStore>(), main_.get_executor(), clock);
    // Errors reported through this listener reach no awaited call, so they are turned into test
    // failures here; the render listener below does the same.
    d.errorListener = [](const QuvaError& e) { ADD_FAILURE() << "stream failure: " << e.what(); };
    d.remoteStreamListener = [](const std::optional<RemoteStream>&) {};
    d.mainExecutor = main_.get_executor();
    d.sleeper = &sleeper;
    stream_ = StreamController::make(d);

    RenderController::Options render;
    render.rtcManager = rtc_;
    render.mainExecutor = main_.get_executor();
    render.backgroundExecutor = io_.get_executor();
    render.sleeper = &sleeper;
    render.errorListener = [](const QuvaError& e) { ADD_FAILURE() << "render failure: " << e.what(); };
    render_ = RenderController::make(render);

    // The interaction sender is a coroutine that finishes at once, so no touch points are sent to
    // the room in these tests.
    manager_ = QuvaRealtimeConnectionManager::make(
        sessions_, InteractionController::make(io_.get_executor(),
                                              [](std::string, std::vector<RealtimePoint>) -> boost::asio::awaitable<void> {
                                                co_return;
                                              }),
        render_, stream_, nullptr, std::make_shared<MediaService>(RealtimeModel::q2_1),
        QuvaRealtimeErrorManager::make(io_.get_executor()), {io_.get_executor(), main_.get_executor()});

    // What the local stream's creation has done before a connect: the engine and its video source.
    await(rtc_->initialize());
    rtc_->useExternalVideoSource();
  }

  // Disconnects while the RTC manager still exists, then destroys it. The null checks cover a
  // SetUp that stopped early, and exceptions become test failures instead of leaving TearDown. A
  // disconnect after the test's own one is harmless: it returns nullopt and sends no second
  // DELETE.
  void TearDown() override {
    try {
      if (manager_) await(manager_->disconnect());
      if (rtc_) await(rtc_->destroy());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
  }

  // Both contexts are polled together because work on one may post its continuation to the other.
  void pollAll() { orvina::testing::pollUntilIdle(io_, main_); }
  // Polls both contexts until the condition holds or the limit passes, and returns whether it
  // held. The limit bounds a hang; a condition that holds early ends the wait early.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return orvina::testing::eventually(condition, [&] { pollAll(); }, limit);
  }
  // Runs a coroutine on main_ and polls both contexts until it is done, so that test code can call
  // the asynchronous API in a straight line. The wait has the default 20 s bound of eventually().
  template <class T>
  T await(boost::asio::awaitable<T> operation) {
    return orvina::testing::awaitOutcome(main_, std::move(operation), [&](const auto& done) { return eventually(done); });
  }

  // The room events the emulator's bot received, without its heartbeats; each checked against the
  // event schema by the emulator.
  std::vector<std::string> botEvents(const std::string& sessionID) {
    // The request goes through transport_, so it also lands in the list that count() searches.
    return orvina::testing::botEventNames(
        await(transport_->send(orvina::testing::botEventsRequest(emulator_->origin(), sessionID))).body);
  }

  // The two contexts come first so that they are destroyed last, after the objects that hold their
  // executors. The emulator likewise outlives the transport and the controllers that talk to it.
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  std::unique_ptr<testing::EmulatorProcess> emulator_;
  std::shared_ptr<RecordingHttpTransport> transport_;
  std::shared_ptr<RealtimeSessionService> sessions_;
  std::shared_ptr<RtcManager> rtc_;
  std::shared_ptr<RoomController> room_;
  std::shared_ptr<StreamController> stream_;
  std::shared_ptr<RenderController> render_;
  std::shared_ptr<QuvaRealtimeConnectionManager> manager_;
};

// Walks through one whole session in order: connect, heartbeat, a quality change, disconnect and a
// repeated disconnect. Each part builds on the state the one before it left.
TEST_F(ConnectionEmulatorTest, ConnectJoinsPublishesAndBeatsAndDisconnectClosesOnce) {
  RealtimeVideoFormat format;
  format.width = 640;
  format.height = 360;
  format.fps = 30;
  const auto stream = await(manager_->connect(
      RealtimeModel::q2_1, format, std::nullopt, false, [] { return true; },
      [](std::string, QuvaError error) -> boost::asio::awaitable<void> {
        ADD_FAILURE() << "heartbeat failure: " << error.what();
        co_return;
      }));

  const std::string sessionID = await(manager_->currentSessionID());
  // Stops here on an empty ID, because the heartbeat and DELETE checks below build their URLs from
  // it.
  ASSERT_FALSE(sessionID.empty());
  EXPECT_EQ(transport_->count("POST", "/session"), 1u);
  EXPECT_TRUE(std::holds_alternative<RoomController::Joined>(await(room_->state())));
  const auto snapshot = stream_->snapshot();
  EXPECT_TRUE(snapshot.localVideoPublished);
  EXPECT_FALSE(snapshot.localAudioPublished);
  // The remote track is the bot's, named as the session's join information names it.
  EXPECT_EQ(stream.id, "stream-remote");
  // Without this check, an empty bot name and an empty track ID would pass the next comparison.
  ASSERT_FALSE(snapshot.botName.empty());
  EXPECT_EQ(stream.videoTrack->id(), snapshot.botName);
  EXPECT_EQ(stream.videoTrack->videoFormat(), format);
  // Checks for at least one beat rather than a number, since how many 100 ms intervals have passed
  // depends on the machine.
  ASSERT_TRUE(eventually([&] { return transport_->count("PUT", "/session/" + sessionID + "/heartbeat") > 0; }));

  // A downlink level reaches the bot as a "change_target_size" room event and resizes the track.
  stream_->qualityController()->prepareQuality(format, "q2.1", 200000, true);
  await(manager_->applyQualityLevel(RealtimeQualityLevel::l4, true, "task-1", [] {}));
  // The expected size comes from the manager's own mapping, so the test checks that the size is
  // carried through to the session state and the track without fixing the numbers of the level.
  const auto target = manager_->resolveTargetVideoFormat(format, RealtimeQualityLevel::l4, false);
  EXPECT_EQ(await(manager_->currentTargetSize()), (RealtimeSize{double(target.width), double(target.height)}));
  EXPECT_EQ(stream.videoTrack->videoFormat()->width, target.width);
  // The event crosses the hub to another process, so it may arrive after applyQualityLevel has
  // returned. The full comparison that follows also rules out a second event.
  ASSERT_TRUE(eventually([&] { return !botEvents(sessionID).empty(); }));
  EXPECT_EQ(botEvents(sessionID), std::vector<std::string>{"change_target_size"});

  EXPECT_EQ(await(manager_->disconnect()), std::optional<std::string>(sessionID));
  EXPECT_EQ(transport_->count("DELETE", "/session/" + sessionID), 1u);
  EXPECT_TRUE(std::holds_alternative<RoomController::Idle>(await(room_->state())));
  EXPECT_FALSE(stream_->snapshot().localVideoPublished);
  EXPECT_FALSE(await(manager_->currentRemoteStream()));
  // With no session left, disconnect returns nullopt, and the DELETE count below stays at one.
  EXPECT_EQ(await(manager_->disconnect()), std::nullopt);
  EXPECT_EQ(transport_->count("DELETE", "/session/" + sessionID), 1u);
}

}  // namespace
}  // namespace quva
