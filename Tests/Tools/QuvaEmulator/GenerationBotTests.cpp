// A bot session over the loopback engine: the user's engine joins the room the emulator created,
// publishes camera frames and steers the bot with room events, as the SDK does.

#include "QuvaEmulator/QuvaEmulator.h"

#include "Platform/Media/ByteBuffer.h"
#include "Platform/Media/SyntheticCamera.h"
#include "Platform/ObjectStorage/RequestSignature.h"

#include "Support/LoopbackRtcRecorders.h"

#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"
#include "QuvaSDK/Stream/RoomEvent.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/RtcLoopback/LoopbackWire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvina::emulator {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The app id and secret configure the emulator and also mint the users' room tokens, so both sides
// agree as long as each takes them from here.
constexpr std::string_view kAppId = "bot-test-app";
constexpr std::string_view kSecret = "bot-test-secret";
// The camera size is sent as "size" in the hand-built starts and shapes the pushed frames. Both
// sides are even, so the half-size chroma planes come out whole: 64 * 36 = 2304 luma bytes and
// 1152 chroma bytes.
constexpr std::int32_t kCameraWidth = 64;
constexpr std::int32_t kCameraHeight = 36;
constexpr std::uint8_t kCameraLuma = 50;
constexpr std::string_view kReferenceBytes = "reference image A";

// The helpers build on each other: openSession() fills `session` and `bot`, joinAsUser() needs the
// session's room and account, and send() needs the stream and uid that joining yields. Switches
// that shape how the bot starts are set before openSession(). The results are then read from the
// recorders, which gather what the engine delivers, and from the bot's own counters.
class GenerationBotTest : public ::testing::Test {
 public:
  // Public and static because the record test at the end, which does not use this fixture, builds
  // its emulator from the same settings and adds a manual clock.
  static EmulatorConfig config() {
    EmulatorConfig made;
    made.rtcAppId = kAppId;
    made.roomTokenSecret = kSecret;
    return made;
  }

 protected:
  loopback::ScriptedResponse request(std::string method, std::string path, std::string body = {}) {
    loopback::RecordedRequest made{std::move(method), std::string(EmulatorApi::kBasePath) + path,
                                   {{"X-Api-Key", "emulator-key"}}, std::move(body)};
    return loopback::settle(emulator.api().handle(made));
  }

  // A session made through the API, which starts its bot.
  void openSession() {
    // A failed assertion here leaves only this helper, not the test. `bot` then stays null, which
    // is why the tests check it straight after the call.
    const auto answer = request("POST", "/session", R"({"model":"q2.1"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto data = nlohmann::json::parse(answer.body).at("data");
    // The registry's entry is copied, so the room, the accounts and the id can still be read after
    // the test has deleted the session.
    session = *emulator.sessions().find(data.at("sessionUid").get<std::string>());
    bot = emulator.bot(session.id);
  }

  void joinAsUser() {
    platform::rtc_loopback::LoopbackRtcEngine::Options options;
    options.hubAddress = emulator.hubAddress();
    user = platform::rtc_loopback::LoopbackRtcEngine::create({std::string(kAppId)}, options, delegate);
    // The frame observers and the external video source are in place before the join, so the
    // engine can deliver frames and take camera pictures as soon as the channel is up.
    ASSERT_TRUE(user->setVideoFrameDelegate(video));
    ASSERT_TRUE(user->setAudioFrameDelegate(audio));
    ASSERT_EQ(user->setExternalVideoSource(true, false, quva::RtcExternalVideoSourceKind::videoFrame), 0);
    quva::RtcChannelMediaOptions media;
    media.clientRoleType = quva::RtcClientRole::broadcaster;
    media.publishCustomVideoTrack = true;
    media.autoSubscribeVideo = true;
    const auto token = platform::rtc_loopback::mintRoomToken(
        kSecret, {std::string(kAppId), session.roomId, session.userAccount, std::chrono::system_clock::now() + 1h});
    ASSERT_EQ(user->joinChannelEx(token, session.roomId, session.userAccount, delegate, media), 0);
    ASSERT_TRUE(eventually([&] { return delegate->joinedUid() != 0; }));
    // Waiting for the bot's "info" line means that the tests have its uid to filter by before they
    // send the first event. The user's own uid must be there too before the next call, because
    // connection() is built from it.
    ASSERT_TRUE(eventually([&] { return delegate->count("info ") > 0 && botUid() != 0; }));
    ASSERT_EQ(user->createDataStreamEx(stream, {}, connection()), 0);
  }

  quva::RtcConnection connection() const { return {session.roomId, delegate->joinedUid()}; }

  // Searches the recorded lines of the form "info <uid> <account>". With the account "bot-1",
  // "info 42 bot-1" has 13 characters and the suffix 6, so substr(5, 2) gives "42". The suffix's
  // leading space keeps a longer account with the same ending from matching. The result is 0 until
  // the line arrives, and the uid can still be found after the bot has left, as the lines are
  // history.
  quva::RtcUid botUid() const {
    for (const auto& event : delegate->events()) {
      const std::string suffix = " " + session.botAccount;
      if (event.starts_with("info ") && event.ends_with(suffix)) {
        return quva::RtcUid(std::stoull(event.substr(5, event.size() - 5 - suffix.size())));
      }
    }
    return 0;
  }

  void send(const nlohmann::json& event) { sendText(event.dump()); }
  // The codec turns one text into one or more packets, which go out in order on the same stream. A
  // refused packet ends this helper early but lets the calling test go on.
  void sendText(const std::string& text) {
    for (const auto& packet : quva::RtcMessageCodec::encode(text)) {
      ASSERT_EQ(user->sendStreamMessageEx(stream, packet, connection()), 0);
    }
  }

  // The SDK's own texts of a start, a stop and tracks of "task-1".
  std::string sdkStart() const {
    quva::RealtimeVideoFormat format;
    format.width = kCameraWidth;
    format.height = kCameraHeight;
    format.fps = 24;
    // The reference lies under "uploads/", yet the tests that use this text issue no credential
    // for that prefix, so it does not count as an upload that the store lacks. After
    // storeReference() it would, and the bot would not begin the task.
    return quva::RoomEvent::encode(quva::RoomEvent::StartPayload{
        quva::RoomEvent::GenerationParameters::forStart(format, quva::RealtimeSize{32, 18},
                                                        quva::RealtimeContext("p", "https://127.0.0.1/uploads/r.png"),
                                                        false, true),
        session.userAccount, "task-1"});
  }
  std::string sdkStop() const { return quva::RoomEvent::encode(quva::RoomEvent::StopPayload{session.userAccount, "task-1"}); }

  // Asks the recorded history, not the present state: once a matching line has arrived the answer
  // stays true. Asking for `true` a second time therefore cannot show that the bot has published
  // again.
  bool userSeesBot(bool published) const {
    return delegate->count("remoteVideo " + std::to_string(botUid()) + (published ? " 1" : " 0")) > 0;
  }

  // Without params the key is left out instead of being sent as null. The event has no "runtime"
  // field, which the bot's record notes as a violation although the bot still acts on the event.
  // Tests that need an entry without a violation send the SDK's own text instead.
  nlohmann::json event(std::string name, nlohmann::json params = nullptr) const {
    nlohmann::json made{{"event", std::move(name)}, {"uid", "task-1"}, {"session_uid", "task-1"},
                        {"user_id", session.userAccount}};
    if (!params.is_null()) made["params"] = std::move(params);
    return made;
  }

  // One flat camera frame; frames follow each other at 30 per second of media time.
  void pushCameraFrame() {
    // For 64 x 36 this is 3456 bytes: 2304 of luma, overwritten with kCameraLuma on the next line,
    // then 1152 of chroma left at 128, which is neutral grey.
    std::vector<std::uint8_t> bytes(std::size_t(kCameraWidth * kCameraHeight * 3 / 2), 128);
    std::fill_n(bytes.begin(), kCameraWidth * kCameraHeight, kCameraLuma);
    quva::RtcExternalVideoFrame frame;
    frame.stride = kCameraWidth;
    frame.height = kCameraHeight;
    frame.buffer = platform::ByteBuffer(std::move(bytes));
    // The stamp comes from the frame counter and not from a clock, so it rises evenly however fast
    // the test pushes: frame 0 is at 0 and frame 3 at 99,999 microseconds.
    frame.time = platform::MediaTime(std::int64_t(framesPushed++) * 33'333, 1'000'000);
    user->pushExternalVideoFrame(frame, 0);
  }

  // Filters everything recorded so far by the bot's uid, in the recorder's order, so the list
  // grows from call to call. Moving the elements out relies on frames() handing out a copy of its
  // own, as a reference would let the move empty the recorder. botFrames() works the same way.
  std::vector<testing::RecordingAudioObserver::Frame> botAudio() const {
    std::vector<testing::RecordingAudioObserver::Frame> frames;
    for (auto& frame : audio->frames()) {
      if (frame.uid == botUid()) frames.push_back(std::move(frame));
    }
    return frames;
  }

  std::vector<testing::RecordingVideoObserver::Frame> botFrames() const {
    std::vector<testing::RecordingVideoObserver::Frame> frames;
    for (auto& frame : video->frames()) {
      if (frame.uid == botUid()) frames.push_back(std::move(frame));
    }
    return frames;
  }

  // A put the store accepts, signed with the credential issued in the test.
  static loopback::RecordedRequest signedPut(const std::string& key, std::string body) {
    // The key time runs from a minute before now to a minute after it, so the put has to be
    // handled soon after signing. It follows the system clock, which suits this fixture because
    // its emulator is given no manual clock.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The signature covers no headers. The key goes into the target as it stands, without
    // percent-encoding, so it should hold only characters that need none. The id, secret and token
    // must equal those issued in storeReference().
    const platform::object_storage::SignableRequest signable{"PUT", "/" + key, {}, {}};
    return {"PUT", "/" + key,
            {{"Authorization", platform::object_storage::authorizationHeader("AKID-bot", "secret", {now - 60, now + 60}, signable)},
             {std::string(ObjectStore::kSecurityTokenHeader), "token"}},
            std::move(body)};
  }

  // An upload of kReferenceBytes as "uploads/ref-a.png" with a credential for "uploads/".
  void storeReference() {
    // The credential comes first, because the put is checked against it. Its prefix has a second
    // effect: any other key under "uploads/" now names an upload, so a start with such a key that
    // is not stored is turned down.
    emulator.store().issue({"AKID-bot", "secret", "token", "uploads/"});
    ASSERT_EQ(emulator.store().handle(signedPut("uploads/ref-a.png", std::string(kReferenceBytes))).status, 200);
  }

  // Pushes camera frames (a few per poll) until `condition` holds.
  bool whileFilming(const std::function<bool()>& condition) {
    // The callback counts its own calls and pushes one frame on every fourth, so twelve calls push
    // three frames. The bot draws its pictures from camera frames, so a condition on generated
    // video needs this helper and not a bare eventually().
    int polls = 0;
    return eventually(condition, [&] {
      if (++polls % 4 == 0) pushCameraFrame();
    });
  }

  // Members are destroyed in reverse order of declaration. The fixture's hold on the user's engine
  // therefore goes before its recorders, and the emulator, whose hub that engine is connected to,
  // goes last.
  QuvaEmulator emulator{config()};
  EmulatedSession session;
  std::shared_ptr<GenerationBot> bot;
  std::shared_ptr<testing::RecordingDelegate> delegate = std::make_shared<testing::RecordingDelegate>();
  std::shared_ptr<testing::RecordingVideoObserver> video = std::make_shared<testing::RecordingVideoObserver>();
  std::shared_ptr<testing::RecordingAudioObserver> audio = std::make_shared<testing::RecordingAudioObserver>();
  std::shared_ptr<platform::rtc_loopback::LoopbackRtcEngine> user;
  int stream = 0;
  int framesPushed = 0;
};

TEST_F(GenerationBotTest, FragmentedStartPublishesGeneratedFramesAtTheTargetSizeUntilStop) {
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  // The reference is an object uploaded to the emulator's store; the second one is not stored.
  storeReference();

  const std::string reference = "https://127.0.0.1/uploads/ref-a.png";
  // In these nested lists a pair that begins with a string becomes an object entry, while {32, 18}
  // begins with a number and stays an array. The prompt of 1500 characters is what pushes the
  // event past one packet.
  const nlohmann::json params{{"model", "default"},      {"size", {kCameraWidth, kCameraHeight}},
                              {"target_size", {32, 18}}, {"prompt", std::string(1500, 'p')},
                              {"ref_image_path", reference}};
  const auto start = event("start", params);
  ASSERT_GT(start.dump().size(), quva::RtcMessageCodec::kMaxUnfragmentedBytes) << "the start must be fragmented";
  send(start);
  ASSERT_TRUE(whileFilming([&] { return botFrames().size() >= 3; }));

  const auto frame = botFrames().back();
  EXPECT_EQ(frame.width, 32);
  EXPECT_EQ(frame.height, 18);
  const auto stamp = ReferenceStamp::from(kReferenceBytes);
  EXPECT_EQ(frame.bytes[0], stamp.luma) << "the reference shows in the top-left corner";
  // Byte 32 * 18 - 1 = 575 is the last luma byte, in the bottom right corner and away from the
  // reference's mark. The camera's 50 comes out there as 255 - 50 = 205.
  EXPECT_EQ(frame.bytes[std::size_t(32 * 18 - 1)], 255 - kCameraLuma) << "the camera picture is inverted";

  send(event("change_condition", {{"model", "default"}, {"size", {kCameraWidth, kCameraHeight}},
                                  {"prompt", "b"}, {"ref_image_path", "uploads/ref-b.png"}}));
  send(event("change_target_size", {{"target_size", {16, 10}}, {"min_bitrate", 500}, {"max_bitrate", 500}}));
  // Both changes are sent without a wait between them. The size change went second, so a frame 16
  // wide shows that the new reference had been taken in as well, and its mark can be checked at
  // once.
  ASSERT_TRUE(whileFilming([&] { return !botFrames().empty() && botFrames().back().width == 16; }));
  EXPECT_EQ(botFrames().back().height, 10);
  // "uploads/ref-b.png" is not in the store, so the expected mark is derived from the path text
  // and not from bytes. Unlike a start, a change of condition goes ahead with such a reference.
  EXPECT_EQ(botFrames().back().bytes[0], ReferenceStamp::from("uploads/ref-b.png").luma);
  // The record says which size each event set: the one the generated frames show.
  using Size = std::optional<std::pair<std::int32_t, std::int32_t>>;
  // The change of condition carries "size", the camera's size, but that is not a target size, so
  // its entry has none.
  std::vector<std::pair<std::string, Size>> sizes;
  for (const auto& entry : emulator.botEvents(session.id)->entries()) sizes.emplace_back(entry.event, entry.targetSize);
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, Size>>{
                       {"start", std::pair(32, 18)}, {"change_condition", std::nullopt}, {"change_target_size", std::pair(16, 10)}}));

  send(event("stop"));
  const auto uid = std::to_string(botUid());
  EXPECT_TRUE(eventually([&] { return delegate->has("remoteVideo " + uid + " 0 5"); })) << "the bot unpublishes";
  // Asked without polling: the user has already seen the video withdrawn, and by then the task
  // must be over.
  EXPECT_FALSE(bot->generating());
  user->destroy();
}

// A start naming an upload the store does not hold (refused, or dropped) does not start: the bot
// neither generates nor publishes, so the client's start fails by its own time-out instead of
// showing frames with another picture. A start whose reference is held then runs as usual.
TEST_F(GenerationBotTest, AStartWhoseUploadedReferenceIsNotStoredDoesNotStart) {
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  storeReference();
  const auto startWith = [&](const std::string& reference) {
    return event("start", {{"model", "default"}, {"size", {kCameraWidth, kCameraHeight}}, {"target_size", {32, 18}},
                           {"prompt", "p"}, {"ref_image_path", reference}});
  };
  // Counts recorded events, not tasks that began: the refused start gets an entry too. Waiting for
  // that entry shows that the bot has dealt with the event, since checking earlier would pass
  // merely because nothing had happened yet.
  const auto started = [&] { return emulator.botEvents(session.id)->entries().size(); };

  send(startWith("https://127.0.0.1/uploads/gone.png"));
  ASSERT_TRUE(whileFilming([&] { return started() == 1; }));
  // Gives the bot pictures it could have turned into output, so that the zero below means
  // something.
  for (int frame = 0; frame < 10; ++frame) pushCameraFrame();
  EXPECT_FALSE(bot->generating());
  EXPECT_FALSE(bot->publishing());
  EXPECT_EQ(bot->publishedFrames(), 0u);

  send(startWith("https://127.0.0.1/uploads/ref-a.png"));
  ASSERT_TRUE(whileFilming([&] { return !botFrames().empty(); }));
  EXPECT_EQ(botFrames().back().bytes[0], ReferenceStamp::from(kReferenceBytes).luma);
  user->destroy();
}

// The tone is what the SDK's remote audio path gets from the bot: 10 ms packets of 48 kHz mono,
// stamped back to back, loud enough to be there and quiet enough not to bother; none after a stop.
TEST_F(GenerationBotTest, AQuietToneAccompaniesTheGeneratedVideoUntilStop) {
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  sendText(sdkStart());
  ASSERT_TRUE(whileFilming([&] { return botAudio().size() >= 12 && !botFrames().empty(); }));

  // One snapshot is used for the whole loop, because the tone goes on while the test reads it.
  const auto packets = botAudio();
  int peak = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& packet = packets[i];
    ASSERT_EQ(packet.samplesPerChannel, BotTone::kSamplesPerPacket);
    ASSERT_EQ(packet.channels, 1);
    ASSERT_EQ(packet.samplesPerSec, BotTone::kSampleRate);
    ASSERT_EQ(packet.bytes.size(), std::size_t(BotTone::kSamplesPerPacket) * 2);
    if (i > 0) {
      EXPECT_EQ(packet.renderTimeMs - packets[i - 1].renderTimeMs, 10) << "packet " << i;
    }
    for (std::size_t byte = 0; byte < packet.bytes.size(); byte += 2) {
      // Samples are 16-bit little-endian: the bytes 0x18 and 0xFC make 0xFC18, which is 64536
      // unsigned and -1000 signed. Widening to int before abs() keeps -32768 from overflowing.
      const auto sample = std::int16_t(std::uint16_t(packet.bytes[byte] | (packet.bytes[byte + 1] << 8)));
      peak = std::max(peak, std::abs(int(sample)));
    }
  }
  // The lower bound is nine tenths of the amplitude because the samples need not fall exactly on
  // the crest of the wave.
  EXPECT_GT(peak, BotTone::kAmplitude * 9 / 10);
  EXPECT_LE(peak, int(BotTone::kAmplitude));

  send(event("stop"));
  EXPECT_TRUE(eventually([&] { return delegate->has("remoteVideo " + std::to_string(botUid()) + " 0 5"); }));
  // The count is read after the user has seen the video withdrawn, so packets sent before the stop
  // took effect are already in it.
  const auto published = bot->publishedAudioPackets();
  for (int frame = 0; frame < 10; ++frame) pushCameraFrame();
  EXPECT_EQ(bot->publishedAudioPackets(), published);
  user->destroy();
}

TEST_F(GenerationBotTest, SessionCloseEndsTheBotAndNeverPublishingKeepsTheRoomSilent) {
  emulator.switches().set(FailureSwitch::botNeverPublishes, true);
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  send(event("start", {{"model", "default"}, {"size", {kCameraWidth, kCameraHeight}}, {"prompt", "p"}}));
  // With publishing switched off the user sees nothing of the task, so its beginning has to be
  // read from the bot itself.
  ASSERT_TRUE(whileFilming([&] { return bot->generating(); }));
  for (int frame = 0; frame < 10; ++frame) pushCameraFrame();
  EXPECT_EQ(bot->publishedFrames(), 0u);
  EXPECT_EQ(request("DELETE", "/session/" + session.id).status, 200);
  EXPECT_FALSE(emulator.bot(session.id));
  // The emulator no longer knows the bot, but the fixture's shared pointer keeps the object alive
  // to be asked.
  EXPECT_FALSE(bot->generating());
  const auto uid = std::to_string(botUid());
  EXPECT_TRUE(eventually([&] { return delegate->has("offline " + uid + " 0"); })) << "the bot leaves the room";
  user->destroy();
}

TEST_F(GenerationBotTest, PublishingWithoutFramesUntilTheUserLeaves) {
  emulator.switches().set(FailureSwitch::publishesWithoutFrames, true);
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  send(event("start", {{"model", "default"}, {"size", {kCameraWidth, kCameraHeight}}, {"prompt", "p"}}));
  const auto uid = std::to_string(botUid());
  ASSERT_TRUE(whileFilming([&] { return delegate->count("remoteVideo " + uid + " 1") > 0; })) << "published";
  EXPECT_EQ(bot->publishedFrames(), 0u);
  // No stop is sent and the session stays open: the user's leaving alone has to end the task.
  ASSERT_EQ(user->leaveChannelEx(session.roomId, session.userAccount), 0);
  EXPECT_TRUE(eventually([&] { return !bot->generating(); }));
  user->destroy();
}

TEST_F(GenerationBotTest, JoinNeverCompletesSwitchHoldsTheUsersJoinAndKeepsTheBotAway) {
  emulator.switches().set(FailureSwitch::joinNeverCompletes, true);
  openSession();
  EXPECT_FALSE(bot);
  // joinAsUser() cannot serve here, as it waits for a completed join and for the bot, and neither
  // comes. The engine is set up by hand with just what a join needs.
  platform::rtc_loopback::LoopbackRtcEngine::Options options;
  options.hubAddress = emulator.hubAddress();
  user = platform::rtc_loopback::LoopbackRtcEngine::create({std::string(kAppId)}, options, delegate);
  const auto token = platform::rtc_loopback::mintRoomToken(
      kSecret, {std::string(kAppId), session.roomId, session.userAccount, std::chrono::system_clock::now() + 1h});
  // A result of 0 means that the request was taken, not that the user is in the room. The outcome
  // would reach the delegate.
  ASSERT_EQ(user->joinChannelEx(token, session.roomId, session.userAccount, delegate, {}), 0);
  ASSERT_TRUE(eventually([&] { return emulator.heldJoins() == 1; }));
  EXPECT_EQ(delegate->joinedUid(), 0u);  // dropped unanswered: the join never completes
  user->destroy();
}

TEST_F(GenerationBotTest, RecordKeepsEventsTracksAndTheLeaveAfterTheSessionCloses) {
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  sendText(sdkStart());
  sendText(quva::RoomEvent::tracks(session.userAccount, "task-1", {{0.25, 0.5}, {1, 0}}));
  send(event("stop"));  // no runtime: recorded with its violation
  // generating() is also false before the start arrives, so it cannot show the stop by itself.
  // Asking for the tracks as well rules that out: they come after the start, while the task runs,
  // so both conditions hold only once the stop is handled.
  ASSERT_TRUE(eventually([&] { return !bot->generating() && bot->lastTracks(); }));
  EXPECT_EQ(*bot->lastTracks(), (std::vector<GenerationBot::TrackPoint>{{0.25, 0.5}, {1, 0}}));
  ASSERT_EQ(user->leaveChannelEx(session.roomId, session.userAccount), 0);
  const auto record = emulator.botEvents(session.id);
  ASSERT_TRUE(record);
  ASSERT_TRUE(eventually([&] { return record->entries().size() == 4; }));
  EXPECT_EQ(request("DELETE", "/session/" + session.id).status, 200);
  // Compares the pointers: closing the session keeps the very record fetched before, not a copy of
  // it.
  ASSERT_EQ(emulator.botEvents(session.id), record);

  const auto json = record->toJson();
  const auto& entries = json.at("entries");
  // The whole entry is compared, so an added "violation" or any other extra key would fail the
  // test. The single packet shows that the SDK's short start needed no fragmenting.
  EXPECT_EQ(entries[0], nlohmann::json({{"kind", "event"}, {"event", "start"}, {"uid", "task-1"}, {"packets", 1},
                                        {"targetSize", {32, 18}}}));
  EXPECT_EQ(entries[1].at("event"), "tracks");
  EXPECT_EQ(entries[2].at("event"), "stop");
  EXPECT_EQ(entries[2].at("violation"), "the event lacks \"runtime\"");
  EXPECT_EQ(entries[3], nlohmann::json({{"kind", "leave"}}));
  EXPECT_EQ(json.dump().find("127.0.0.1"), std::string::npos) << "no reference paths in the record";
  user->destroy();
}

TEST_F(GenerationBotTest, PublishAtJoinPublishesBeforeTheTaskButSendsFramesOnlyDuringIt) {
  emulator.switches().set(FailureSwitch::publishAtJoin, true);
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  ASSERT_TRUE(eventually([&] { return userSeesBot(true); }));
  for (int frame = 0; frame < 10; ++frame) pushCameraFrame();
  // The video is published and camera frames flow, yet without a task no picture goes out.
  EXPECT_EQ(bot->publishedFrames(), 0u);
  sendText(sdkStart());
  ASSERT_TRUE(whileFilming([&] { return !botFrames().empty(); }));
  sendText(sdkStop());
  EXPECT_TRUE(eventually([&] { return userSeesBot(false); }));
  user->destroy();
}

TEST_F(GenerationBotTest, KeepPublishingAfterStopEndsOnlyTheFrames) {
  emulator.switches().set(FailureSwitch::keepPublishingAfterStop, true);
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  sendText(sdkStart());
  ASSERT_TRUE(whileFilming([&] { return !botFrames().empty(); }));
  sendText(sdkStop());
  // Waits on the bot's own state, because with this switch the user gets no sign that the video
  // was withdrawn.
  ASSERT_TRUE(eventually([&] { return !bot->generating(); }));
  const auto frames = bot->publishedFrames();
  for (int frame = 0; frame < 10; ++frame) pushCameraFrame();
  EXPECT_TRUE(bot->publishing());
  EXPECT_EQ(bot->publishedFrames(), frames);
  EXPECT_FALSE(userSeesBot(false));
  user->destroy();
}

TEST_F(GenerationBotTest, UnpublishMidGenerationWithdrawsTheVideoWhileOn) {
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  sendText(sdkStart());
  ASSERT_TRUE(whileFilming([&] { return !botFrames().empty(); }));
  emulator.switches().set(FailureSwitch::unpublishMidGeneration, true);
  // The switch is read while the task runs, so it takes effect mid-generation. The checks below
  // tell the two states apart: the task goes on while its video is withdrawn.
  ASSERT_TRUE(whileFilming([&] { return userSeesBot(false); }));
  EXPECT_TRUE(bot->generating());
  EXPECT_FALSE(bot->publishing());
  emulator.switches().set(FailureSwitch::unpublishMidGeneration, false);
  ASSERT_TRUE(whileFilming([&] { return bot->publishing(); }));
  user->destroy();
}

TEST_F(GenerationBotTest, EveryUserFrameIsRecordedWithItsArrivalAndWhetherItIsPlain) {
  openSession();
  ASSERT_TRUE(bot);
  joinAsUser();
  const auto record = emulator.userFrames(session.id);
  ASSERT_TRUE(record);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  pushCameraFrame();  // flat: no task needed for the record
  // Waiting for the first entry before pushing the second frame fixes which one is frames[0].
  ASSERT_TRUE(eventually([&] { return record->entries().size() == 1; }));
  // A picture: the synthetic camera's pattern.
  platform::MutablePixelBuffer pattern(platform::PixelFormat::nv12VideoRange, kCameraWidth, kCameraHeight);
  platform::drawSyntheticCameraFrame(pattern, 3);
  const auto frozen = std::move(pattern).freeze();
  quva::RtcExternalVideoFrame frame;
  frame.stride = kCameraWidth;
  frame.height = kCameraHeight;
  std::vector<std::uint8_t> bytes;
  // Copies the luma plane and then the interleaved chroma row by row, leaving out any padding at
  // the row ends, since the stride given above equals the width. That makes 64 * 36 + 32 * 2 * 18
  // = 3456 bytes, the same layout as the flat frame.
  for (int index = 0; index < 2; ++index) {
    const auto plane = frozen.plane(index);
    for (std::int32_t row = 0; row < plane.height; ++row) {
      const auto* line = plane.data + row * plane.bytesPerRow;
      bytes.insert(bytes.end(), line, line + plane.width * plane.bytesPerSample);
    }
  }
  frame.buffer = platform::ByteBuffer(std::move(bytes));
  frame.time = platform::MediaTime(std::int64_t(framesPushed++) * 33'333, 1'000'000);
  ASSERT_EQ(user->pushExternalVideoFrame(frame, 0), 0);
  ASSERT_TRUE(eventually([&] { return record->entries().size() == 2; }));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();

  const auto frames = record->entries();
  EXPECT_TRUE(frames[0].plain);
  EXPECT_FALSE(frames[1].plain);
  for (const auto& entry : frames) {
    EXPECT_EQ(entry.width, kCameraWidth);
    EXPECT_EQ(entry.height, kCameraHeight);
    EXPECT_GE(entry.atMs, before);
    EXPECT_LE(entry.atMs, after);
  }
  EXPECT_LE(frames[0].atMs, frames[1].atMs);
  EXPECT_EQ(request("DELETE", "/session/" + session.id).status, 200);
  EXPECT_EQ(emulator.userFrames(session.id), record) << "kept after the session closes";
  user->destroy();
}

}  // namespace
}  // namespace orvina::emulator

namespace orvina::emulator {
namespace {

// A user who speaks the hub's wire itself, as a local peer can, without the engine's bounds on data
// packets: a few room events of megabytes each.
TEST(GenerationBotRecordTest, HugeEventsAreKeptCutAndAClosedSessionsRecordsGoAfterAWhile) {
  // Declared before the emulator, which keeps a pointer to it, so the clock is destroyed after it.
  // Moving it by hand lets the retention time pass at once.
  platform::ManualClock clock;
  auto made = GenerationBotTest::config();
  made.clock = &clock;
  QuvaEmulator emulator(made);
  const auto answer = loopback::settle(emulator.api().handle(
      {"POST", std::string(EmulatorApi::kBasePath) + "/session", {{"X-Api-Key", "emulator-key"}}, R"({"model":"q2.1"})"}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto session = *emulator.sessions().find(nlohmann::json::parse(answer.body).at("data").at("sessionUid"));

  namespace wire = platform::rtc_loopback;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket user(io);
  const auto hub = emulator.hubAddress();
  user.connect({boost::asio::ip::address_v4::loopback(), std::uint16_t(std::stoi(hub.substr(hub.rfind(':') + 1)))});
  // The expiry is counted from the manual clock's wall time, because that is the clock this
  // emulator was given.
  const auto token = wire::mintRoomToken(kSecret, {std::string(kAppId), session.roomId, session.userAccount, clock.wallNow() + 1h});
  boost::asio::write(user, boost::asio::buffer(wire::encodeJoin({std::string(kAppId), session.roomId, session.userAccount, token})));
  std::array<std::uint8_t, wire::kHeaderBytes> head{};
  boost::asio::read(user, boost::asio::buffer(head));
  // Replies are framed: the fixed-size header tells how long the body is, and exactly that many
  // bytes are read next.
  std::vector<std::uint8_t> reply(*wire::bodyLength(head));
  boost::asio::read(user, boost::asio::buffer(reply));
  ASSERT_EQ(wire::parse(reply)->joinReply.refusal, wire::RefusalReason::none);

  // The name is 1,048,576 bytes and the uid 524,288, which together make the 1.5 MB of each event.
  constexpr std::size_t kNameBytes = 1u << 20;
  constexpr std::size_t kUidBytes = 512u << 10;
  const nlohmann::json huge{{"event", std::string(kNameBytes, 'e')},
                            {"uid", std::string(kUidBytes, 'u')},
                            {"user_id", session.userAccount}};
  const std::string text = huge.dump();
  const auto record = emulator.botEvents(session.id);
  ASSERT_TRUE(record);
  // The bot reads each event whole (a parse of 1.5 MB of JSON, about a second of CPU in a sanitized
  // debug build, several on a loaded machine): what is judged is what it keeps, so each event is
  // given far longer than that, as a guard against a hang only.
  constexpr auto kEventGuard = 60s;
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    // The text travels as a single data message, past the SDK's codec and its fragmenting. The
    // sequence number starts at 1 and also serves as the number of entries expected after each
    // event.
    boost::asio::write(user, boost::asio::buffer(wire::encodeMedia(
                                 wire::MessageType::data, {0, sequence, 0, 0, 1, 0},
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
    ASSERT_TRUE(eventually([&] { return record->entries().size() == sequence; }, {}, kEventGuard)) << sequence;
  }

  const auto json = record->toJson();
  const auto& entry = json.at("entries")[0];
  EXPECT_EQ(entry.at("event"), std::string(BotEventRecord::kMaxTextBytes, 'e'));
  EXPECT_EQ(entry.at("uid"), std::string(BotEventRecord::kMaxTextBytes, 'u'));
  // "cut" holds how many bytes were taken off each text, so the kept part and the cut part add up
  // to the original length.
  EXPECT_EQ(entry.at("cut").at("event"), kNameBytes - BotEventRecord::kMaxTextBytes);
  EXPECT_EQ(entry.at("cut").at("uid"), kUidBytes - BotEventRecord::kMaxTextBytes);
  EXPECT_TRUE(entry.at("cut").contains("violation")) << "the rule broken names the event";
  EXPECT_LT(json.dump().size(), 8u * 1024) << "three events of 1.5 MB each";

  // Kept after the close for a while, then let go.
  EXPECT_EQ(loopback::settle(emulator.api().handle({"DELETE", std::string(EmulatorApi::kBasePath) + "/session/" + session.id,
                                                    {{"X-Api-Key", "emulator-key"}}, ""}))
                .status,
            200);
  // Tests both sides of the limit: one second short of it the record can still be found, and at
  // the limit itself it goes. The removal is polled for, and `record` above still holding the
  // object does not keep the lookup alive.
  clock.advance(QuvaEmulator::kRecordRetention - 1s);
  EXPECT_TRUE(emulator.botEvents(session.id));
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return !emulator.botEvents(session.id) && !emulator.userFrames(session.id); }));
}

}  // namespace
}  // namespace orvina::emulator
