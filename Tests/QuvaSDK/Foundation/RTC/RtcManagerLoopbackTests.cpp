// Two RTC managers, each over its own engine lease manager and loopback engine, in one channel of a
// room hub in this process. The SDK side (main thread, room event queues, message queues) runs on
// io_contexts polled by the test; the engines and the hub run on their own threads, so waits on
// them poll with a bound.

#include "Platform/Async/ManualClock.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/LoopbackWire.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "QuvaSDK/Foundation/RTC/RtcErrorMessages.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageReassembler.h"
#include "Support/AsyncTestSupport.h"
#include "Support/LoopbackRtcNetwork.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::ManualClock;
using namespace orvina::platform::rtc_loopback;

constexpr const char* kAppId = "loopback-manager-test";
// The hub is built with this secret and `token()` signs with it by default. A token signed with
// another one is refused.
constexpr const char* kSecret = "hub-only-secret";
constexpr const char* kRoom = "room-1";

// What one manager's listeners saw; main-thread callbacks and media-thread frames alike.
class Observations final : public RtcEventListener, public RtcQualityListener {
 public:
  // A received picture with its row padding removed, so the luma sample at (x, y) is at index y *
  // width + x.
  struct Frame {
    std::int64_t timeMs = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> luma;
  };

  // Events are kept as plain text, such as "alice published", and the tests match these strings
  // exactly.
  void onRemoteVideoPublished(const std::string& userID, bool published) override {
    add(userID + (published ? " published" : " unpublished"));
  }
  void onRtcFailure(const QuvaError& error) override { add("failure " + error.message()); }
  // Quality reports share the list with publish events. A test that counts `changes()` would find
  // extra entries if it let a statistics period pass.
  void onNetworkQuality(RtcQualityLevel, RtcQualityLevel) override { add("quality"); }
  void onUplinkVideoStatistics(const UplinkVideoStatistics& statistics) override {
    std::lock_guard guard(mutex_);
    uplink_.push_back(statistics);
  }
  void onDownlinkVideoStatistics(const DownlinkVideoStatistics& statistics) override {
    std::lock_guard guard(mutex_);
    downlink_.push_back(statistics);
  }
  void onPerformanceAlarm(bool, int, int, int) override {}

  // The listener captures a raw `this`, so this object has to stay alive until the manager has
  // stopped calling it.
  RtcManaging::VideoFrameListener videoListener() {
    return [this](const RealtimeVideoFrame& frame) {
      const auto& picture = frame.pixelBuffer();
      const auto luma = picture.plane(0);
      std::vector<std::uint8_t> bytes;
      // Rows are copied one at a time, since the stride may be larger than the width.
      for (std::int32_t row = 0; row < luma.height; ++row) {
        bytes.insert(bytes.end(), luma.data + row * luma.bytesPerRow, luma.data + row * luma.bytesPerRow + luma.width);
      }
      // Locked only after the pixels are copied, so readers on the main thread do not wait for a
      // whole picture.
      std::lock_guard guard(mutex_);
      frames_.push_back({frame.presentationTimeStamp().convertScale(1000).value(), picture.width(), picture.height(),
                         std::move(bytes)});
    };
  }
  RtcManaging::AudioFrameListener audioListener() {
    return [this](const RtcRemoteAudioFrame& frame) {
      std::lock_guard guard(mutex_);
      audio_.push_back(frame);
    };
  }

  // Searches everything seen so far, so an event that happened once stays true. To wait for a
  // second "alice published", use the size of `changes()`.
  bool has(const std::string& event) const {
    std::lock_guard guard(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Like the other getters this returns a copy, so the caller can go through it without the lock
  // while new events arrive.
  std::vector<std::string> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  // The events without repeats: the engine reports a user's going in more than one way.
  std::vector<std::string> changes() const {
    // Only neighbouring repeats are removed. Published, unpublished, published stays three
    // entries, while two reports of "alice unpublished" in a row become one.
    auto events = this->events();
    events.erase(std::unique(events.begin(), events.end()), events.end());
    return events;
  }
  std::vector<Frame> frames() const {
    std::lock_guard guard(mutex_);
    return frames_;
  }
  std::vector<RtcRemoteAudioFrame> audio() const {
    std::lock_guard guard(mutex_);
    return audio_;
  }
  std::vector<UplinkVideoStatistics> uplink() const {
    std::lock_guard guard(mutex_);
    return uplink_;
  }
  std::vector<DownlinkVideoStatistics> downlink() const {
    std::lock_guard guard(mutex_);
    return downlink_;
  }

 private:
  // Takes the lock itself. The mutex is not recursive, so calling this with the lock held would
  // deadlock.
  void add(std::string event) {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
  }

  // Guards all the vectors below, which are written from the main thread and from media threads.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<Frame> frames_;
  std::vector<RtcRemoteAudioFrame> audio_;
  std::vector<UplinkVideoStatistics> uplink_;
  std::vector<DownlinkVideoStatistics> downlink_;
};

// One participant: its own provider (the process's one engine), lease manager and RTC manager.
struct Participant {
  std::string account;
  std::shared_ptr<LoopbackRtcEngineProvider> provider;
  std::shared_ptr<RtcEngineManager> engines;
  std::shared_ptr<RtcManager> manager;
  // Present from the start, unlike the other pointers, which stay null until `setUp` fills them.
  std::shared_ptr<Observations> seen = std::make_shared<Observations>();
};

// A luma byte pattern that tells the frame of `timeMs` apart from its neighbours.
std::uint8_t lumaOf(std::int64_t timeMs, std::size_t index) {
  // Values lie between 16 and 215. At index 0, time 1000 gives 16 + 325 % 200 = 141 and time 1040
  // gives 16 + 338 % 200 = 154, so frames 40 ms apart differ by 13 steps at each index. The
  // pattern repeats after 200 samples.
  return std::uint8_t(16 + (std::size_t(timeMs / 40) * 13 + index) % 200);
}

VideoFrame patternFrame(std::int64_t width, std::int64_t height, std::int64_t timeMs) {
  // NV12 has half as many chroma bytes as luma bytes: 64x36 gives 2304 + 1152 = 3456. The value
  // 128 is neutral chroma, so the picture is grey.
  std::vector<std::uint8_t> bytes(std::size_t(width * height * 3 / 2), 128);
  for (std::size_t i = 0; i < std::size_t(width * height); ++i) bytes[i] = lumaOf(timeMs, i);
  const ByteBuffer data(std::move(bytes));
  // Frame times are in microseconds. Both planes view the same buffer, with chroma starting right
  // after the luma.
  return VideoFrame(VideoFormat{width, height, VideoPixelFormat::nv12}, timeMs * 1000, VideoRotation::rotation0,
                    VideoFramePlanes{VideoFramePlane(data, width, 0, width * height),
                                     VideoFramePlane(data, width, width * height, width * height / 2)});
}

class RtcManagerLoopbackTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kWidth = 64;
  static constexpr std::int64_t kHeight = 36;

  // Ends the managers while the executors, the hub and the recorders still exist. `destroy()` is a
  // coroutine and needs polling to finish, and the recorders' listeners hold raw pointers. A test
  // that sets up only one side leaves the other manager null.
  ~RtcManagerLoopbackTest() override {
    for (auto* participant : {&alice_, &bob_}) {
      if (participant->manager) run(participant->manager->destroy());
    }
  }

  // Polls the SDK's executors until `condition` holds or the bound runs out.
  bool eventually(const std::function<bool()>& condition, const std::function<void()>& nudge = {}) {
    return orvina::testing::eventually(condition, [&] {
      // The nudge comes before the polling, so work it has just queued runs in the same round. An
      // empty function has to be skipped, because calling it would throw.
      if (nudge) nudge();
      pollAll();
    });
  }

  void pollAll() {
    // Handlers of one context can post to the other, so this repeats until neither has run
    // anything. Adding the two counts polls both in every round, where `||` would skip the second.
    while (orvina::testing::runUntilIdle(io_) + orvina::testing::runUntilIdle(main_) > 0) {
    }
  }

  // Runs `operation` on the main thread until it ends.
  std::shared_ptr<orvina::testing::Outcome<void>> run(boost::asio::awaitable<void> operation) {
    // Starting only queues the operation; the polling below drives it. An exception stays in the
    // outcome until the caller uses `rethrow()`, which is how the join tests look at refusals.
    auto outcome = orvina::testing::start(main_, std::move(operation));
    EXPECT_TRUE(eventually([&] { return outcome->done; }));
    return outcome;
  }

  std::string token(const std::string& account, std::chrono::seconds lifetime = 3600s,
                    const std::string& secret = kSecret) {
    // Expiry counts from the manual clock, not from real time. A negative lifetime gives a token
    // that has already run out.
    return mintRoomToken(secret, {kAppId, kRoom, account, clock_.wallNow() + lifetime});
  }

  LoopbackRtcEngine::Options engineOptions() { return orvina::testing::loopbackEngineOptions(hub_, clock_); }

  // An ordinary helper and not the gtest hook `SetUp`, so each test has to call it, directly or
  // through `join`.
  void setUp(Participant& participant, std::string account) {
    participant.account = std::move(account);
    participant.provider = std::make_shared<LoopbackRtcEngineProvider>(engineOptions());
    participant.engines =
        RtcEngineManager::make(kAppId, participant.provider, RtcRuntime{io_.get_executor(), &clock_, &clock_});
    participant.manager =
        RtcManager::make(participant.engines, 15s, {main_.get_executor(), io_.get_executor(), &clock_});
    // The listeners are set before `initialize()`, so nothing reported from then on is missed.
    participant.manager->setEventListener(participant.seen);
    participant.manager->setQualityListener(participant.seen);
    // Rethrowing makes a failed setup end the test here and not at some later wait.
    run(participant.manager->initialize())->rethrow();
  }

  void join(Participant& participant, const std::string& account) {
    setUp(participant, account);
    // The token names the same account as the join request; the hub refuses a token made for
    // somebody else.
    run(participant.manager->joinRoom({kRoom, account, token(account)}))->rethrow();
  }

  // Alice publishes 64x36 external video at up to 30 fps; bob is in the room.
  void joinBoth() {
    // The joins run one after the other, so alice is in the room before bob starts. Nothing is
    // published yet: each test does that itself.
    join(alice_, "alice");
    join(bob_, "bob");
    alice_.manager->configureVideoEncoding({kWidth, kHeight, 30, 100, 400});
    alice_.manager->useExternalVideoSource();
  }

  // A plain engine in the room, standing in for the service's end that reads room messages.
  std::shared_ptr<orvina::testing::RecordingDelegate> joinReader() {
    auto delegate = std::make_shared<orvina::testing::RecordingDelegate>();
    reader_ = LoopbackRtcEngine::create({kAppId}, engineOptions(), delegate);
    RtcChannelMediaOptions media;
    media.clientRoleType = RtcClientRole::broadcaster;
    // Zero only says that the request was accepted. The join itself ends later on the engine's own
    // thread, so the next line waits for the uid.
    EXPECT_EQ(reader_->joinChannelEx(token("service"), kRoom, "service", delegate, media), 0);
    EXPECT_TRUE(eventually([&] { return delegate->joinedUid() != 0; }));
    return delegate;
  }

  // Pushes one frame per poll, 40 ms apart in media time, until `condition` holds.
  bool pushUntil(Participant& sender, const std::function<bool()>& condition) {
    return eventually(condition, [&] {
      // The counter is a member, so times keep rising over several calls in one test: 1000, 1040,
      // 1080 and so on. Starting again would break the checks on rising times.
      sender.manager->pushExternalVideoFrame(patternFrame(kWidth, kHeight, nextFrameMs_));
      nextFrameMs_ += 40;
    });
  }

  // The order of these members matters. The hub and the engines hold pointers to the clock, and
  // the managers use both contexts. Members are destroyed from the bottom up, so the participants
  // go first and the clock last.
  ManualClock clock_;
  LoopbackRoomHub hub_{{kAppId, kSecret, 0, &clock_, &clock_}};
  boost::asio::io_context main_;
  boost::asio::io_context io_;
  Participant alice_;
  Participant bob_;
  // Kept here because `joinReader` returns only the delegate, and the engine has to stay in the
  // room until the test ends.
  std::shared_ptr<LoopbackRtcEngine> reader_;
  std::int64_t nextFrameMs_ = 1000;
};

TEST_F(RtcManagerLoopbackTest, JoinsWithAGoodTokenAndFailsWithABadOne) {
  join(alice_, "alice");
  EXPECT_TRUE(alice_.manager->hasRoom());

  setUp(bob_, "bob");
  struct Case {
    const char* name;
    std::string token;
    RefusalReason reason;
  };
  // Each token is wrong in one respect only: the secret, the account or the time. The last one ran
  // out a second before the clock's present time.
  const Case cases[] = {
      {"other secret", token("bob", 3600s, "guessed-secret"), RefusalReason::invalidToken},
      {"other account", token("carol"), RefusalReason::invalidToken},
      {"expired", token("bob", -1s), RefusalReason::tokenExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same manager is used for all cases, so each refusal also has to leave it ready for the
    // next attempt.
    const auto outcome = run(bob_.manager->joinRoom({kRoom, "bob", c.token}));
    ASSERT_TRUE(outcome->done);
    // The message ends in the number of the refusal reason, which tells a bad token from an
    // expired one.
    testing::expectQuvaError([&] { outcome->rethrow(); }, QuvaErrorCode::rtcError,
                             std::string(rtc_messages::kConnectionFailedPrefix) + std::to_string(int(c.reason)));
    EXPECT_FALSE(bob_.manager->hasRoom());
  }
  // The refusals left nothing behind: the same manager joins with a good token.
  run(bob_.manager->joinRoom({kRoom, "bob", token("bob")}))->rethrow();
  EXPECT_TRUE(bob_.manager->hasRoom());
}

TEST_F(RtcManagerLoopbackTest, PublishedVideoReachesTheSubscribedListenerInOrder) {
  joinBoth();
  alice_.manager->publishLocalVideo();
  ASSERT_TRUE(eventually([&] { return bob_.seen->has("alice published"); }));
  // Subscribed only after the announcement has arrived, because a subscription to a user the
  // engine does not know yet is lost.
  bob_.manager->subscribeRemoteVideo("alice", true);
  bob_.manager->setRemoteVideoFrameListener(bob_.seen->videoListener(), {kRoom, "alice"});

  ASSERT_TRUE(pushUntil(alice_, [&] { return bob_.seen->frames().size() >= 10; }));
  // A snapshot: frames already on their way may still arrive, and the loop should not see the list
  // grow.
  const auto frames = bob_.seen->frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].width, kWidth);
    EXPECT_EQ(frames[i].height, kHeight);
    EXPECT_EQ(frames[i].timeMs % 40, 0);
    // The expected byte is worked out from the time that arrived, so pixels paired with another
    // frame's time fail. The last sample has index 2303; at time 1000 it is 16 + (325 + 2303) %
    // 200 = 44.
    EXPECT_EQ(frames[i].luma[0], lumaOf(frames[i].timeMs, 0));
    EXPECT_EQ(frames[i].luma.back(), lumaOf(frames[i].timeMs, std::size_t(kWidth * kHeight - 1)));
    if (i > 0) {
      // Times must rise but may skip steps, so a lost frame is accepted and a repeated or late one
      // is not.
      EXPECT_GT(frames[i].timeMs, frames[i - 1].timeMs);
    }
  }
  EXPECT_TRUE(alice_.seen->frames().empty());  // nobody sends to alice
}

// Rooms join without automatic subscription: a remote user's video flows only once it is subscribed.
TEST_F(RtcManagerLoopbackTest, NoVideoFlowsBeforeItIsSubscribed) {
  // The reader joins first, so it is in the room when alice sends the message that marks the end
  // of her frames.
  const auto reader = joinReader();
  joinBoth();
  alice_.manager->publishLocalVideo();
  ASSERT_TRUE(eventually([&] { return bob_.seen->has("alice published"); }));
  bob_.manager->setRemoteVideoFrameListener(bob_.seen->videoListener(), {kRoom, "alice"});
  for (int i = 0; i < 3; ++i) {
    alice_.manager->pushExternalVideoFrame(patternFrame(kWidth, kHeight, nextFrameMs_));
    nextFrameMs_ += 40;
  }
  // Alice's connection is ordered: once her message has passed the hub, so have her frames.
  alice_.manager->sendRoomMessage("after the frames", true, std::nullopt);
  ASSERT_TRUE(eventually([&] { return !reader->packets().empty(); }));

  // The time of the next frame to be pushed. After three frames from 1000 on it is 1120, so any
  // smaller time at bob belongs to a frame sent before he subscribed.
  const auto subscribedAtMs = nextFrameMs_;
  bob_.manager->subscribeRemoteVideo("alice", true);
  ASSERT_TRUE(pushUntil(alice_, [&] { return bob_.seen->frames().size() >= 3; }));
  for (const auto& frame : bob_.seen->frames()) EXPECT_GE(frame.timeMs, subscribedAtMs);
}

TEST_F(RtcManagerLoopbackTest, PublishedAudioReachesTheSubscribedListenerIntact) {
  joinBoth();
  alice_.manager->startExternalAudioSource();
  alice_.manager->publishLocalAudio();
  // Bob's join completes before the hub tells him who is in the room, and a subscription to a user
  // his engine does not know yet is lost: alice's video announcement says he knows her.
  alice_.manager->publishLocalVideo();
  ASSERT_TRUE(eventually([&] { return bob_.seen->has("alice published"); }));
  bob_.manager->subscribeRemoteAudio("alice", true);
  bob_.manager->setRemoteAudioFrameListener(bob_.seen->audioListener(), {kRoom, "alice"});
  std::int64_t timeUs = 0;
  auto pushAudio = [&] {
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(AudioFrame::kByteCount));
    // Byte i of chunk k is i + k, wrapped to 8 bits, which makes neighbouring chunks different.
    // The chunk number is the time divided by 10 ms.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::uint8_t(i + std::size_t(timeUs / 10'000));
    alice_.manager->pushExternalAudioFrame({ByteBuffer(std::move(pcm)), timeUs});
    timeUs += 10'000;
  };
  ASSERT_TRUE(eventually([&] { return bob_.seen->audio().size() >= 5; }, pushAudio));
  const auto audio = bob_.seen->audio();
  for (std::size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio[i].sampleRate, 48000);
    EXPECT_EQ(audio[i].channels, 1);
    EXPECT_EQ(audio[i].samplesPerChannel, 480);
    ASSERT_EQ(audio[i].data.size(), std::size_t(AudioFrame::kByteCount));
    // Works out the chunk from the time that arrived: at 30 ms byte 1 must be 1 + 3 = 4. Sound
    // paired with the wrong time would fail here.
    EXPECT_EQ(audio[i].data.bytes()[1], std::uint8_t(1 + audio[i].renderTimeMs / 10));
    if (i > 0) {
      EXPECT_GT(audio[i].renderTimeMs, audio[i - 1].renderTimeMs);
    }
  }
}

TEST_F(RtcManagerLoopbackTest, RoomMessagesArriveWholeAndInOrderBeyondOneSecondsBudget) {
  const auto reader = joinReader();
  joinBoth();
  // Long enough to be cut into fragments, and together more than the data stream takes in a second.
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i) {
    // Messages 0, 3, 6 and 9 are short and the others have 3200 to 10200 letters, so a short one
    // could overtake the fragments of a long one if order were not kept. The "é" takes more than
    // one byte in UTF-8, so bytes and characters do not count the same.
    sent.push_back(i % 3 == 0 ? "short " + std::to_string(i)
                              : std::string(std::size_t(2500 + 700 * i), char('a' + i)) + "|é|" + std::to_string(i));
  }
  for (const auto& message : sent) alice_.manager->sendRoomMessage(message, true, std::nullopt);
  // The sends above only queue the messages. This operation ends once the queue is empty, and it
  // makes progress only while it is polled.
  const auto pending = orvina::testing::start(main_, alice_.manager->awaitPendingMessages());
  // The rate limit waits on the manual clock: move it on while polling.
  ASSERT_TRUE(eventually([&] { return pending->done; }, [&] { clock_.advance(50ms); }));
  pending->rethrow();

  // Every packet comes from alice, and fragments reassemble into the messages in the order sent.
  std::vector<std::string> received;
  ASSERT_TRUE(eventually([&] {
    // Each round reads all packets from the beginning, so the result and the reassembler start
    // afresh. Keeping them would feed the same fragments in twice.
    received.clear();
    RtcMessageReassembler reassembler;
    for (const auto& packet : reader->packets()) {
      const auto result = reassembler.accept(packet.data);
      // The streamed part is evaluated only when the check fails, so the error is not read while
      // it is empty.
      EXPECT_FALSE(result.error) << *result.error;
      if (result.message) received.push_back(*result.message);
    }
    return received.size() >= sent.size();
  }));
  const auto packets = reader->packets();
  const auto aliceUid = packets.front().uid;
  for (const auto& packet : packets) EXPECT_EQ(packet.uid, aliceUid);
  EXPECT_EQ(received, sent);
  // Going over the budget must delay messages and not report a failure to the sender.
  for (const auto& event : alice_.seen->events()) EXPECT_FALSE(event.starts_with("failure")) << event;
}

TEST_F(RtcManagerLoopbackTest, UnpublishAndLeaveReachTheOtherSide) {
  joinBoth();
  alice_.manager->publishLocalVideo();
  ASSERT_TRUE(eventually([&] { return bob_.seen->has("alice published"); }));
  alice_.manager->unpublishLocalVideo();
  ASSERT_TRUE(eventually([&] { return bob_.seen->has("alice unpublished"); }));
  alice_.manager->publishLocalVideo();
  // The first "alice published" is still in the list, so `has` would be true at once. Three
  // changes show that the second one has arrived.
  ASSERT_TRUE(eventually([&] { return bob_.seen->changes().size() == 3; }));

  bob_.manager->subscribeRemoteVideo("alice", true);
  bob_.manager->setRemoteVideoFrameListener(bob_.seen->videoListener(), {kRoom, "alice"});
  ASSERT_TRUE(pushUntil(alice_, [&] { return !bob_.seen->frames().empty(); }));

  // Alice leaves while still publishing, so the last "alice unpublished" has to come from her
  // leaving alone.
  run(alice_.manager->leaveRoom())->rethrow();
  EXPECT_FALSE(alice_.manager->hasRoom());
  const std::vector<std::string> expected{"alice published", "alice unpublished", "alice published",
                                          "alice unpublished"};
  ASSERT_TRUE(eventually([&] { return bob_.seen->changes() == expected; }))
      << ::testing::PrintToString(bob_.seen->events());

  // Alice's engine is free for another join, and bob learns of it.
  run(alice_.manager->joinRoom({kRoom, "alice", token("alice")}))->rethrow();
  alice_.manager->publishLocalVideo();
  // The fifth change follows the four compared above, so it can only come from the new join.
  ASSERT_TRUE(eventually([&] { return bob_.seen->changes().size() == 5; }));
  EXPECT_EQ(bob_.seen->changes().back(), "alice published");
}

TEST_F(RtcManagerLoopbackTest, StatisticsReachTheQualityListeners) {
  joinBoth();
  alice_.manager->publishLocalVideo();
  ASSERT_TRUE(eventually([&] { return bob_.seen->has("alice published"); }));
  bob_.manager->subscribeRemoteVideo("alice", true);
  bob_.manager->setRemoteVideoFrameListener(bob_.seen->videoListener(), {kRoom, "alice"});
  // Frames have to flow before the clock moves, or the period would end with nothing sent and the
  // rates below would be zero.
  ASSERT_TRUE(pushUntil(alice_, [&] { return bob_.seen->frames().size() >= 3; }));

  clock_.advance(2s);  // one statistics period of both engines
  // The sender reports the uplink and the receiver the downlink, while quality must reach both.
  // The reports come from engine threads, hence the wait.
  ASSERT_TRUE(eventually([&] {
    return !alice_.seen->uplink().empty() && !bob_.seen->downlink().empty() && alice_.seen->has("quality") &&
           bob_.seen->has("quality");
  }));
  const auto uplink = alice_.seen->uplink().front();
  EXPECT_EQ(uplink.width, kWidth);
  EXPECT_EQ(uplink.height, kHeight);
  // A missing rate counts as 0 and fails the check just as a rate of zero does.
  EXPECT_GT(uplink.sendFrameRate.value_or(0), 0);
  const auto downlink = bob_.seen->downlink().front();
  EXPECT_EQ(downlink.userID, "alice");
  EXPECT_EQ(downlink.width, kWidth);
  EXPECT_GT(downlink.decodeFrameRate.value_or(0), 0);
}

TEST_F(RtcManagerLoopbackTest, TokenExpiryIsReportedAsAFailure) {
  setUp(alice_, "alice");
  // The join succeeds because the token is still good for 5 seconds of manual time; expiry comes
  // only with the jump to 6 seconds.
  run(alice_.manager->joinRoom({kRoom, "alice", token("alice", 5s)}))->rethrow();
  clock_.advance(6s);
  // The clock moves on a second per round, so a timer that was set only after the first jump comes
  // due as well.
  ASSERT_TRUE(eventually([&] { return alice_.seen->has("failure " + std::string(rtc_messages::kTokenExpired)); },
                         [&] { clock_.advance(1s); }));
}

}  // namespace
}  // namespace quva
