/*
 * Takes a StreamController through publishing, starting, confirming, stopping and resetting, on a
 * real RoomController and QualityController over the fake RTC manager. A start has two stages:
 * beginGeneration sends the signal and returns a waiting task, and that task completes when the
 * bot's video is subscribed and the stream listener has accepted it. Errors go to the waiting
 * start if there is one, otherwise to the error listener, and the tests watch both. A room must be
 * configured before use and reset before it is configured again, and a task must be stopped before
 * the next can start.
 */
#include "QuvaSDK/Stream/StreamController.h"

#include "QuvaSDK/Stream/RoomController.h"
#include "QuvaSDK/Stream/StreamErrorMessages.h"
#include "StreamTestSupport.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::testing::Outcome;
using orvina::testing::start;
using testing::expectError;
using testing::format640x360;
using testing::expectQuvaError;

constexpr const char* kBot = "bot-1";

class StreamControllerTest : public testing::StreamFixture {
 protected:
  // The stream controller does not join the room, so the fixture does it through room_. If the
  // assertion fails, the test body is skipped.
  void SetUp() override {
    start(io_, rtc_->initialize());
    start(io_, room_->join({"room-1", "user-1", "token", kBot}, [] {}));
    poll();
    ASSERT_TRUE(rtc_->joined());
    rtc_->clearCalls();
  }

  std::shared_ptr<StreamController> make(StreamGenerationTiming timing = {}) {
    StreamController::Dependencies d;
    d.rtcManager = rtc_;
    d.roomController = room_;
    d.encodingController = std::make_shared<EncodingController>(rtc_);
    d.qualityController = quality_;
    d.errorListener = [this](const QuvaError& e) { errors_.push_back(e); };
    d.remoteStreamListener = [this](const std::optional<RemoteStream>& s) {
      // Throws for a stream but not for a clearing (nullopt), so a stop still works while the
      // failure is set. A refused stream is not recorded in streams_.
      if (listenerFailure_ && s) throw *listenerFailure_;
      streams_.push_back(s);
    };
    d.generationTiming = timing;
    d.mainExecutor = io_.get_executor();
    // A plain pointer: clock_ belongs to the base fixture and so is destroyed after the members of
    // this class.
    d.sleeper = &clock_;
    return StreamController::make(d);
  }

  // Configures the room with the bot, publishes and starts task-1; returns the waiting task.
  StreamController::WaitingTask begin(const std::string& task = "task-1") {
    // Ends once "start" is sent, without waiting for the bot's video. A failure is thrown to the
    // caller, which lets a test wrap begin() in expectQuvaError. A start that should stay stuck
    // cannot use this helper, as it expects the outcome to be done after one poll.
    auto outcome = start(io_, stream_->beginGeneration(task, format640x360(), std::nullopt, RealtimeContext("p"), false, false));
    poll();
    EXPECT_TRUE(outcome->done);
    outcome->rethrow();
    return *outcome->value;
  }
  // The events sent, without the heartbeats.
  std::vector<std::string> signals() const {
    // Heartbeats are dropped because tests that advance 30 s would collect them among the signals.
    auto events = enqueuedEvents();
    std::erase(events, "heartbeat");
    return events;
  }
  // Waits on the task; the caller keeps the task itself alive (dropping it cancels the start).
  std::shared_ptr<Outcome<void>> watch(const StreamController::WaitingTask& waiting) {
    auto outcome = start(io_, waiting->join());
    poll();
    return outcome;
  }
  // For operations that must finish within one poll. Any error is thrown on, so a plain run() also
  // checks success.
  template <class MakeOperation>
  void run(MakeOperation makeOperation) {
    auto outcome = start(io_, makeOperation());
    poll();
    ASSERT_TRUE(outcome->done);
    outcome->rethrow();
  }
  void publish(const std::string& user, bool published = true) {
    rtc_->emitRemoteVideoPublished(user, published);
    poll();
  }

  std::shared_ptr<RoomController> room_ =
      RoomController::make(rtc_, io_.get_executor(), nullptr, clock_, RoomHeartbeatSleeper::live(clock_));
  std::shared_ptr<QualityController> quality_ = QualityController::make(
      rtc_, std::make_shared<orvina::platform::InMemoryKeyValueStore>(), io_.get_executor(), clock_);
  std::vector<QuvaError> errors_;
  std::vector<std::optional<RemoteStream>> streams_;
  std::optional<QuvaError> listenerFailure_;
  // Must stay the last member: make() copies room_ and quality_, and members are initialized in
  // the order of their declaration.
  std::shared_ptr<StreamController> stream_ = make();
};

TEST_F(StreamControllerTest, RoomConfigurationAndPublication) {
  expectQuvaError([&] { stream_->publishLocalStream(false); }, QuvaErrorCode::invalidConfiguration,
               stream_errors::configureBeforePublishing);
  expectQuvaError([&] { stream_->configureRoom(" \n", kBot); }, QuvaErrorCode::invalidConfiguration,
               stream_errors::emptyRoomID);
  // Both names are trimmed, and a bot name made of blanks ends up empty.
  stream_->configureRoom("  room-1\n", std::string_view("   "));
  EXPECT_EQ(stream_->snapshot().roomID, "room-1");
  EXPECT_EQ(stream_->snapshot().botName, "");

  // Audio fails right after this call published the video: the video goes back.
  rtc_->failOnce("publishLocalAudio", QuvaError(QuvaErrorCode::rtcError, "no microphone"));
  expectQuvaError([&] { stream_->publishLocalStream(true); }, QuvaErrorCode::rtcError, "no microphone");
  // The snapshot and the RTC side must agree after the rollback, or the next publish would be
  // skipped as already done.
  EXPECT_FALSE(stream_->snapshot().localVideoPublished);
  EXPECT_FALSE(rtc_->publishingVideo());
  stream_->publishLocalStream(false);
  // Publishing again changes nothing: the count below stays at 2.
  stream_->publishLocalStream(false);
  EXPECT_EQ(rtc_->count("publishLocalVideo"), 2u);  // once in the failed call, once since
  EXPECT_TRUE(stream_->snapshot().localVideoPublished);
  expectQuvaError([&] { stream_->configureRoom("room-2", std::nullopt); }, QuvaErrorCode::invalidConfiguration,
               stream_errors::resetBeforeConfiguring);

  // Records true for a clearing and false for real statistics, so the expected list is a single
  // false.
  std::vector<bool> uplinkClears;
  quality_->setUplinkStatisticsListener([&](const auto& s) { uplinkClears.push_back(!s); });
  rtc_->emitUplinkStatistics({});
  poll();
  EXPECT_EQ(uplinkClears, (std::vector<bool>{false}))
      << "the clearings queued before the listener was set are not its own; statistics are delivered";
}

TEST_F(StreamControllerTest, PublishersAndTheBotName) {
  stream_->configureRoom("room-1", kBot);
  publish("someone-else");
  EXPECT_TRUE(stream_->snapshot().subscribedRemoteUserIDs.empty());
  publish(kBot);
  EXPECT_EQ(stream_->snapshot().subscribedRemoteUserIDs, std::set<std::string>{kBot});
  EXPECT_EQ(rtc_->videoSubscriptions().at(kBot), true);
  EXPECT_TRUE(streams_.empty()) << "no start pending: subscribed, nothing confirmed";

  // Another bot name needs a reset first, since configuring a configured room is refused.
  run([&]() { return stream_->resetStream(); });
  stream_->configureRoom("room-1", std::nullopt);
  // Without a bot name, the first publisher to appear is accepted, whoever it is.
  publish("anyone");
  EXPECT_EQ(stream_->snapshot().subscribedRemoteUserIDs, std::set<std::string>{"anyone"});
}

TEST_F(StreamControllerTest, ConfirmationBeforeAndAfterTheSignalThenAudioAndVolume) {
  stream_->configureRoom("room-1", kBot);
  stream_->publishLocalStream(false);
  publish(kBot);  // before the start
  const auto first = begin();
  const auto early = watch(first);
  // The bot was already subscribed, so the start is confirmed without another publication.
  EXPECT_TRUE(early->done);
  EXPECT_NO_THROW(early->rethrow());
  EXPECT_EQ(stream_->snapshot().activeRemoteStream, (RemoteStream{"room-1", kBot}));
  EXPECT_EQ(streams_.back(), (RemoteStream{"room-1", kBot}));

  // Refused before any signal goes out; the list of signals further down holds no second "start"
  // from it.
  expectQuvaError([&] { begin("task-2"); }, QuvaErrorCode::rtcError, stream_errors::generationAlreadyActive);
  // 0.555 is 55.5 percent and rounds to 56. The value is kept here and reaches the bot when its
  // audio is activated.
  stream_->setRemoteAudioVolume(0.555);
  EXPECT_EQ(stream_->snapshot().remoteAudioVolumePercentage, 56);
  stream_->activateRemoteAudio();
  EXPECT_EQ(rtc_->remoteVolumes().at(kBot), 56);
  EXPECT_EQ(rtc_->audioSubscriptions().at(kBot), true);
  rtc_->failOnce("setRemoteAudioVolume", QuvaError(QuvaErrorCode::invalidConfiguration,
                                                   "RTC audio volume must be between 0 and 100"));
  expectQuvaError([&] { stream_->setRemoteAudioVolume(2); }, QuvaErrorCode::invalidConfiguration,
               "RTC audio volume must be between 0 and 100");
  // The refused change leaves the earlier percentage in place.
  EXPECT_EQ(stream_->snapshot().remoteAudioVolumePercentage, 56);

  // A stop is silent, unsubscribes the audio and clears the stream; "stop" goes out.
  run([&]() { return stream_->stopGeneration(""); });
  EXPECT_EQ(streams_.back(), std::nullopt);
  EXPECT_EQ(rtc_->audioSubscriptions().at(kBot), false);
  // The bot withdrawing after a stop is expected, so it must not be reported as an error.
  publish(kBot, false);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(signals(), (std::vector<std::string>{"start", "stop"}));

  // After the signal: confirmed when the bot publishes.
  const auto second = begin("task-2");
  const auto late = watch(second);
  // The bot withdrew its video above, so this start has to wait for a new publication.
  EXPECT_FALSE(late->done);
  publish(kBot);
  EXPECT_TRUE(late->done);
  EXPECT_NO_THROW(late->rethrow());
}

TEST_F(StreamControllerTest, StartsThatFail) {
  expectQuvaError([&] { stream_->beginGenerationConfirmation("task-1"); }, QuvaErrorCode::rtcError,
               stream_errors::roomNotConfigured);
  // The refused call must not leave its task behind, or the next start would find one active.
  EXPECT_FALSE(stream_->snapshot().generationTaskID);
  stream_->configureRoom("room-1", kBot);
  expectQuvaError([&] { stream_->beginGenerationConfirmation(" "); }, QuvaErrorCode::invalidConfiguration,
               stream_errors::emptyTaskID);

  // The bot never publishes: the timeout fails the start and keeps the task.
  const auto slow = begin();
  const auto timedOut = watch(slow);
  // The default timing allows 30 s for the confirmation.
  advance(30s);
  expectError(*timedOut, QuvaErrorCode::timeout, stream_errors::generationStartTimedOut);
  EXPECT_EQ(stream_->snapshot().generationTaskID, "task-1");
  expectQuvaError([&] { stream_->beginGenerationConfirmation("task-2"); }, QuvaErrorCode::rtcError,
               stream_errors::generationAlreadyActive);

  // A stop of another task changes nothing and sends no "stop".
  run([&]() { return stream_->stopGeneration("task-9"); });
  EXPECT_EQ(stream_->snapshot().generationTaskID, "task-1");
  // An empty ID stops whichever task is held. The timed-out task blocks others until then, which
  // is why each block below ends with a stop.
  run([&]() { return stream_->stopGeneration(""); });
  EXPECT_FALSE(stream_->snapshot().generationTaskID);
  EXPECT_EQ(signals(), (std::vector<std::string>{"start", "stop"}));

  // Cancelled.
  const auto waiting = begin("task-2");
  const auto cancelled = watch(waiting);
  // Cancelling the waiting task ends the wait with a QuvaError of code cancelled.
  waiting->cancel();
  poll();
  expectError(*cancelled, QuvaErrorCode::cancelled, stream_errors::generationStartCancelled);
  run([&]() { return stream_->stopGeneration(""); });

  // A room failure while waiting fails the start, not the error listener; without a start it is reported.
  const auto third = begin("task-3");
  const auto failed = watch(third);
  rtc_->emitRtcFailure(QuvaError(QuvaErrorCode::rtcError, "connection lost"));
  poll();
  expectError(*failed, QuvaErrorCode::rtcError, "connection lost");
  EXPECT_TRUE(errors_.empty());
  // Task-3 is still held, but its start has already failed. Nobody waits any more, so this second
  // failure goes to the listener.
  rtc_->emitRtcFailure(QuvaError(QuvaErrorCode::rtcError, "connection lost again"));
  poll();
  ASSERT_EQ(errors_.size(), 1u);
  run([&]() { return stream_->stopGeneration(""); });

  // The remote stream listener fails.
  listenerFailure_ = QuvaError(QuvaErrorCode::mediaError, "no renderer");
  const auto fourth = begin("task-4");
  const auto refused = watch(fourth);
  publish(kBot);
  // The exception from the listener becomes the error of the start, and the stream it refused does
  // not stay active.
  expectError(*refused, QuvaErrorCode::mediaError, "no renderer");
  EXPECT_FALSE(stream_->snapshot().activeRemoteStream);
  run([&]() { return stream_->stopGeneration(""); });
  listenerFailure_.reset();

  // "start" cannot be sent: the generation is stopped again.
  rtc_->failOnce("sendRoomMessage", QuvaError(QuvaErrorCode::rtcError, "RTC room message queue is full"));
  // Started directly to inspect the error. Unlike a start that fails while waiting for the bot, a
  // failure to send clears the task by itself, so no stop follows.
  auto unsent = start(io_, stream_->beginGeneration("task-5", format640x360(), std::nullopt, RealtimeContext("p"), false, false));
  poll();
  expectError(*unsent, QuvaErrorCode::rtcError, "RTC room message queue is full");
  EXPECT_FALSE(stream_->snapshot().generationTaskID);

  // "start" stays in the room's message queue: after 30 s the start times out and is stopped again.
  rtc_->hold("awaitPendingMessages");
  auto stuck = start(io_, stream_->beginGeneration("task-6", format640x360(), std::nullopt, RealtimeContext("p"), false, false));
  poll();
  // The 30 s also cover the sending: still open at 29999 ms, timed out at 30000 ms.
  advance(30s - 1ms);
  EXPECT_FALSE(stuck->done);
  advance(1ms);
  expectError(*stuck, QuvaErrorCode::timeout, stream_errors::generationStartTimedOut);
  EXPECT_FALSE(stream_->snapshot().generationTaskID);
  rtc_->release("awaitPendingMessages");
  poll();

  // Subscribing the bot's video fails: a waiting start fails with it; without one, the error
  // listener hears it.
  publish(kBot, false);
  // The bot had been published since task-4 and was withdrawn just above, so that its next
  // publication leads to a new subscription, which can then fail.
  const QuvaError subscriptionRefused(QuvaErrorCode::rtcError, "subscription refused");
  rtc_->failOnce("subscribeRemoteVideo", subscriptionRefused);
  const auto seventh = begin("task-7");
  const auto unsubscribed = watch(seventh);
  publish(kBot);
  expectError(*unsubscribed, QuvaErrorCode::rtcError, "subscription refused");
  EXPECT_EQ(errors_.size(), 1u) << "only the room failure reported earlier";
  run([&]() { return stream_->stopGeneration(""); });
  rtc_->failOnce("subscribeRemoteVideo", subscriptionRefused);
  // The failed attempt left no subscription behind, so publishing again tries once more, this time
  // with no start to take the error.
  publish(kBot);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_.back(), subscriptionRefused);
}

TEST_F(StreamControllerTest, ConfirmedBotWithdrawingItsVideoIsReported) {
  stream_->configureRoom("room-1", kBot);
  publish(kBot);
  const auto waiting = begin();
  const auto confirmed = watch(waiting);
  ASSERT_TRUE(confirmed->done);
  // The same withdrawal that is silent after a stop is an error here, because the stream is
  // active. The listener also receives a clearing.
  publish(kBot, false);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], QuvaError(QuvaErrorCode::rtcError, std::string(stream_errors::remoteVideoUnavailable)));
  EXPECT_EQ(streams_.back(), std::nullopt);
  EXPECT_FALSE(stream_->snapshot().activeRemoteStream);
  EXPECT_TRUE(stream_->snapshot().subscribedRemoteUserIDs.empty());
}

TEST_F(StreamControllerTest, ResetLogsFailingCleanupAndClearsEverything) {
  testing::ScopedLogCapture log(QuvaLoggerOption::business, QuvaEnvironment::global);
  stream_->configureRoom("room-1", kBot);
  stream_->publishLocalStream(true);
  publish(kBot);
  const auto waiting = begin();
  const auto confirmed = watch(waiting);
  stream_->activateRemoteAudio();
  rtc_->failWith("unpublishLocalVideo", QuvaError(QuvaErrorCode::rtcError, "engine busy"));
  // run() would throw if the reset did, so this also shows that a failing cleanup step is logged
  // and not passed on.
  run([&]() { return stream_->resetStream(); });
  const auto after = stream_->snapshot();
  EXPECT_EQ(after.roomID, "");
  // The video counts as unpublished although the RTC call failed, and the steps for the remote
  // video and audio were still carried out.
  EXPECT_FALSE(after.localVideoPublished || after.localAudioPublished || after.generationTaskID);
  EXPECT_TRUE(after.subscribedRemoteUserIDs.empty() && after.subscribedRemoteAudioUserIDs.empty());
  EXPECT_EQ(rtc_->videoSubscriptions().at(kBot), false);
  EXPECT_EQ(rtc_->audioSubscriptions().at(kBot), false);
  // Other entries may be logged as well, so the expected text is searched for among them.
  bool logged = false;
  for (const auto& text : log.sink->texts()) {
    logged |= text == "[Quva][Stream] 取消发布 RTC 本地视频失败 (Failed to Unpublish RTC Local Video)\n"
                      "[Quva][Stream] └─ Reason: engine busy";
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(errors_.empty());
  // Accepted without an error only because the reset removed the old configuration.
  stream_->configureRoom("room-2", std::nullopt);
}

}  // namespace
}  // namespace quva
