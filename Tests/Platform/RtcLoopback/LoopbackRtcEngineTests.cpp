/*
 * Runs several LoopbackRtcEngine clients against one in-process LoopbackRoomHub over loopback TCP
 * and checks what each one reports to its delegate and observers. A test usually mints tokens,
 * joins one or two peers, pushes video, audio or data at alice's engine and looks at what bob's
 * recorders hold. Engine events come on other threads, so arrivals are awaited with eventually().
 * Timeouts, rate limits and statistics follow a shared ManualClock that moves only when a test
 * advances it. Two tests replace one engine with a raw socket that writes wire messages directly.
 */
#include "Platform/Async/ManualClock.h"
#include "Platform/Media/CameraDevices.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/LoopbackWire.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "Support/LoopbackRtcNetwork.h"
#include "Support/LoopbackRtcRecorders.h"
#include "Support/PageFaults.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <numeric>

namespace orvina::platform::rtc_loopback {
namespace {

using namespace std::chrono_literals;
using orvina::testing::eventually;
using orvina::testing::RecordingAudioObserver;
using orvina::testing::RecordingDelegate;
using orvina::testing::RecordingVideoObserver;
using namespace quva;

// The hub is built with this app id and secret and token() mints with them, so a default token is
// accepted; the refusal cases each depart from these values.
constexpr const char* kAppId = "loopback-test-app";
constexpr const char* kSecret = "hub-only-secret";
constexpr const char* kChannel = "room-1";

// Both subscriptions are on whatever the arguments, so publishing(false, false) makes a pure
// receiver. Fields not set here keep the defaults of RtcChannelMediaOptions.
RtcChannelMediaOptions publishing(bool video, bool audio) {
  RtcChannelMediaOptions options;
  options.clientRoleType = RtcClientRole::broadcaster;
  options.publishCustomVideoTrack = video;
  options.publishCustomAudioTrack = audio;
  options.autoSubscribeVideo = true;
  options.autoSubscribeAudio = true;
  return options;
}

// A video-range NV12 picture whose bytes all derive from `seed`.
std::vector<std::uint8_t> pattern(std::int32_t width, std::int32_t height, int seed) {
  // NV12 takes one and a half bytes per pixel: 64x36 gives 2304 luma bytes and 1152 chroma bytes,
  // 3456 in all.
  std::vector<std::uint8_t> bytes(std::size_t(packedByteCount(PixelFormat::nv12VideoRange, width, height)));
  // The values stay within 16 to 215, inside the video range. The seed shifts the whole sequence,
  // so that a mixed-up picture shows in a byte comparison: byte 0 is 16 for seed 0, 47 for seed 1
  // and 78 for seed 2.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(16 + (i * 7 + std::size_t(seed) * 31) % 200);
  return bytes;
}

// The stride equals the width, so rows carry no padding and the buffer is exactly the packed size.
// The time is given in millionths of a second: 40 ms becomes 40000 over 1,000,000.
RtcExternalVideoFrame externalFrame(std::int32_t width, std::int32_t height, int seed, std::int64_t timeMs) {
  RtcExternalVideoFrame frame;
  frame.format = RtcVideoPixelFormat::nv12;
  frame.stride = width;
  frame.height = height;
  frame.buffer = ByteBuffer(pattern(width, height, seed));
  frame.time = MediaTime(timeMs * 1000, 1'000'000);
  return frame;
}

// One engine with the recorders attached to it. The recorders are shared pointers, so a copied or
// moved Peer still refers to the same recorded events.
struct Peer {
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RecordingVideoObserver> video = std::make_shared<RecordingVideoObserver>();
  std::shared_ptr<RecordingAudioObserver> audio = std::make_shared<RecordingAudioObserver>();
  std::shared_ptr<LoopbackRtcEngine> engine;
  std::string account;
  int stream = 0;  // a data stream for markers, made on first use
  // Built afresh at each call from the uid the delegate has recorded, so it names the right
  // connection only after the join was answered. It reads through delegate and must not be called
  // once a test has reset that pointer.
  RtcConnection connection() const { return {kChannel, delegate->joinedUid()}; }
};

// Gives each test a fresh hub and a clock that stands still. Peers are locals of the test body, so
// their engines go before the hub they are connected to.
class LoopbackRtcEngineTest : public ::testing::Test {
 protected:
  LoopbackRtcEngineTest() : hub_({kAppId, kSecret, 0, &clock_, &clock_}) {}

  // The expiry is counted from the manual clock's wall time, so a negative lifetime yields a token
  // that has already expired, and advancing clock_ ages the tokens handed out before. The secret
  // and channel parameters exist to make tokens that do not fit the join.
  std::string token(const std::string& account, std::chrono::seconds lifetime = 3600s,
                    const std::string& secret = kSecret, const std::string& channel = kChannel) {
    return mintRoomToken(secret, {kAppId, channel, account, clock_.wallNow() + lifetime});
  }

  LoopbackRtcEngine::Options options() { return orvina::testing::loopbackEngineOptions(hub_, clock_); }

  // The checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value. Playback is set to 48000 Hz, one channel and 480 samples, the same 10 ms
  // shape as the packets the audio tests push.
  Peer makePeer(std::string account, const std::string& appId = kAppId) {
    Peer peer;
    peer.account = std::move(account);
    peer.engine = LoopbackRtcEngine::create({appId}, options(), peer.delegate);
    EXPECT_TRUE(peer.engine->setVideoFrameDelegate(peer.video));
    EXPECT_TRUE(peer.engine->setAudioFrameDelegate(peer.audio));
    EXPECT_EQ(peer.engine->setPlaybackAudioFrameBeforeMixingParameters(48000, 1, 480), 0);
    return peer;
  }

  // A return of 0 from joinChannelEx only means that the attempt has started; the outcome comes
  // later through the delegate, which shows uid 0 until then. If the wait fails, the test is
  // marked failed but the peer is still returned, with uid 0.
  Peer joined(std::string account, RtcChannelMediaOptions media = publishing(true, true)) {
    auto peer = makePeer(std::move(account));
    EXPECT_EQ(peer.engine->joinChannelEx(token(peer.account), kChannel, peer.account, peer.delegate, media), 0);
    EXPECT_TRUE(eventually([&] { return peer.delegate->joinedUid() != 0; }));
    return peer;
  }

  // Two peers that see each other.
  std::pair<Peer, Peer> pair(RtcChannelMediaOptions senderMedia = publishing(true, true)) {
    // The receiver publishes nothing, so the media and data a test sees at bob come from alice.
    auto sender = joined("alice", senderMedia);
    auto receiver = joined("bob", publishing(false, false));
    const auto senderUid = sender.delegate->joinedUid();
    const auto receiverUid = receiver.delegate->joinedUid();
    // Each side's account information arrives on its own connection and at its own time. Waiting
    // for both lets tests look up users straight away and push media knowing that the other end is
    // in the room.
    EXPECT_TRUE(eventually([&] {
      return receiver.delegate->has("info " + std::to_string(senderUid) + " alice") &&
             sender.delegate->has("info " + std::to_string(receiverUid) + " bob");
    }));
    return {std::move(sender), std::move(receiver)};
  }

  // Sends a data packet from `from` and waits for it at `to`: everything `from` sent before has then
  // reached `to`'s engine (one ordered connection each way through the hub). Keeps a test's bursts
  // below the receiver's bound on frames waiting for its observer.
  void sync(Peer& from, Peer& to) {
    // Stream 0 stands for "not created yet"; createDataStreamEx writes the new id back into the
    // peer, so later calls reuse one stream. Note that a failing ASSERT in this helper ends only
    // the helper, not the test that called it.
    if (from.stream == 0) {
      ASSERT_EQ(from.engine->createDataStreamEx(from.stream, {}, from.connection()), 0);
    }
    // The count must be taken before the send, or a quick marker could already be included and the
    // wait would never end. Since only the count is compared, nothing else may be sending packets
    // to the receiver meanwhile. Each call also spends one packet of the stream's rate limit,
    // which allows 60 while the clock stands still.
    const auto before = to.delegate->packets().size();
    const std::uint8_t marker[] = {0xaa};
    ASSERT_EQ(from.engine->sendStreamMessageEx(from.stream, marker, from.connection()), 0);
    ASSERT_TRUE(eventually([&] { return to.delegate->packets().size() > before; }));
  }

  // A member that speaks the wire itself, publishing video, so that it can send anything.
  boost::asio::ip::tcp::socket joinedByHand(boost::asio::io_context& io, const std::string& account) {
    // Connect and write are blocking calls, so `io` is never run, but it must outlive the returned
    // socket. The function returns as soon as the join is written, not when it is accepted:
    // callers wait until bob has the newcomer's "info" event before they send media.
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::address_v4::loopback(), hub_.port()});
    boost::asio::write(raw, boost::asio::buffer(encodeJoin({kAppId, kChannel, account, token(account), true, false})));
    return raw;
  }

  // The order of these two members matters: the hub is given the clock's address, so the clock has
  // to be constructed first and destroyed last.
  ManualClock clock_;
  LoopbackRoomHub hub_;
};

// The account information has already been awaited by pair(), so the lookups by account and by uid
// are made without a wait. An account that is not in the room gives an empty result.
TEST_F(LoopbackRtcEngineTest, JoinedPeersLearnEachOthersAccounts) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  const auto aliceUid = alice.delegate->joinedUid();
  const auto bobUid = bob.delegate->joinedUid();
  EXPECT_NE(aliceUid, bobUid);
  EXPECT_TRUE(alice.delegate->has("joined room-1"));
  EXPECT_TRUE(alice.delegate->has("connection 2 0"));  // connecting
  EXPECT_TRUE(alice.delegate->has("connection 3 0"));  // connected
  // Bob's events come on his engine's event thread: the last may still be on its way.
  EXPECT_TRUE(eventually([&] { return bob.delegate->has("userJoined " + std::to_string(aliceUid)); }));
  EXPECT_TRUE(eventually([&] {  // starting, unmuted
    return bob.delegate->has("remoteVideo " + std::to_string(aliceUid) + " 1 6");
  }));

  const auto byAccount = bob.engine->getUserInfoByUserAccountEx("alice", bob.connection());
  ASSERT_TRUE(byAccount);
  EXPECT_EQ(byAccount->uid, aliceUid);
  EXPECT_EQ(bob.engine->getUserInfoByUidEx(aliceUid, bob.connection()), (RtcUserInfo{aliceUid, "alice"}));
  EXPECT_FALSE(bob.engine->getUserInfoByUserAccountEx("carol", bob.connection()));
}

TEST_F(LoopbackRtcEngineTest, RefusedJoinsFailTheConnection) {
  auto alice = joined("alice");
  // The account is the one the engine asks to join as, which need not be the one its token was
  // minted for.
  struct Case {
    const char* name;
    std::string token;
    std::string appId;
    std::string account;
    RefusalReason reason;
  };
  // Each row spoils one thing about an otherwise good join, so that the reason reported can be
  // pinned to it. The last row's token is perfectly good; it is refused because alice is still in
  // the room under that account.
  const Case cases[] = {
      {"other secret", token("bob", 3600s, "guessed-secret"), kAppId, "bob", RefusalReason::invalidToken},
      {"other account", token("carol"), kAppId, "bob", RefusalReason::invalidToken},
      {"other channel", token("bob", 3600s, kSecret, "room-2"), kAppId, "bob", RefusalReason::invalidToken},
      {"garbage", "v1.not-a-token", kAppId, "bob", RefusalReason::invalidToken},
      {"expired", token("bob", -1s), kAppId, "bob", RefusalReason::tokenExpired},
      {"wrong app id", token("bob"), "other-app", "bob", RefusalReason::invalidAppId},
      {"duplicate account", token("alice"), kAppId, "alice", RefusalReason::duplicateAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = makePeer(c.account, c.appId);
    // Even a hopeless join returns 0 here, because the hub gives its verdict later. It arrives as
    // connection state 5 followed by the number of the refusal reason.
    ASSERT_EQ(peer.engine->joinChannelEx(c.token, kChannel, c.account, peer.delegate, publishing(false, false)), 0);
    const auto failed = "connection 5 " + std::to_string(int(c.reason));
    EXPECT_TRUE(eventually([&] { return peer.delegate->has(failed); }));
    EXPECT_FALSE(peer.delegate->has("joined room-1"));
    // The refused connection is forgotten: the same engine may try again.
    EXPECT_EQ(peer.engine->leaveChannelEx(kChannel, c.account), loopback_status::kNotInChannel);
  }
  // Nobody refused ever appeared to alice.
  EXPECT_EQ(alice.delegate->count("userJoined"), 0u);
}

// Uses a second hub whose switch holds joins, leaving the fixture's hub out of it. The token is
// minted with the secret both hubs share, so nothing about the join itself calls for a refusal.
TEST_F(LoopbackRtcEngineTest, HeldJoinsAreNeverAnswered) {
  LoopbackRoomHub::Options heldOptions{kAppId, kSecret, 0, &clock_, &clock_};
  heldOptions.holdJoins = [] { return true; };
  LoopbackRoomHub held(std::move(heldOptions));
  const auto delegate = std::make_shared<RecordingDelegate>();
  auto engine = LoopbackRtcEngine::create({kAppId}, orvina::testing::loopbackEngineOptions(held, clock_), delegate);
  ASSERT_EQ(engine->joinChannelEx(token("alice"), kChannel, "alice", delegate, publishing(false, false)), 0);
  // Waiting until the hub counts the held join proves that the request got there; without it the
  // two checks below would pass merely because nothing had been sent yet.
  ASSERT_TRUE(eventually([&] { return held.heldJoins() == 1; }));
  // The request was dropped: no answer of either kind ever comes for it.
  EXPECT_FALSE(delegate->has("joined room-1"));
  EXPECT_EQ(delegate->count("connection 5 "), 0u);
  // The engine is taken down while its join is still unanswered, so this also exercises destroy()
  // with a pending request.
  engine->destroy();
}

TEST_F(LoopbackRtcEngineTest, UnreachableHubFailsTheConnection) {
  auto options = this->options();
  // Port 1 on the loopback address is one where normally nobody listens, so the connection attempt
  // fails. The call to join still returns 0 and the failure comes as a connection event.
  options.hubAddress = "127.0.0.1:1";
  auto delegate = std::make_shared<RecordingDelegate>();
  auto engine = LoopbackRtcEngine::create({kAppId}, options, delegate);
  ASSERT_EQ(engine->joinChannelEx(token("alice"), kChannel, "alice", delegate, publishing(false, false)), 0);
  EXPECT_TRUE(eventually([&] { return delegate->count("connection 5 ") == 1; }));
}

TEST_F(LoopbackRtcEngineTest, VideoArrivesIntactScaledAndInOrder) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  // The third value is the frame rate, and 0 means no thinning out: all six pictures below are
  // expected. The encoder size matches the first five pictures, so they need no scaling and can be
  // compared byte for byte.
  ASSERT_EQ(alice.engine->setVideoEncoderConfiguration({320, 180, 0, 800, 200}), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(320, 180, i, 1000 + 40 * i), 0), 0);
  // A larger picture is scaled down to the encoder size.
  ASSERT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(640, 360, 9, 1200), 0), 0);
  ASSERT_TRUE(eventually([&] { return bob.video->frameCount() == 6; }));

  const auto frames = bob.video->frames();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto& frame = frames[std::size_t(i)];
    EXPECT_EQ(frame.uid, alice.delegate->joinedUid());
    EXPECT_EQ(frame.channelId, kChannel);
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 180);
    EXPECT_EQ(frame.format, std::uint32_t(PixelFormat::nv12VideoRange));
    // Only the five unscaled pictures have predictable bytes. For the sixth, reduced from 640x360,
    // the test checks the size, the format, the sender and that its time is later than the one
    // before.
    if (i < 5) {
      EXPECT_EQ(frame.bytes, pattern(320, 180, i));
      EXPECT_EQ(frame.renderTimeMs, 1000 + 40 * i);
    }
    if (i > 0) {
      EXPECT_GT(frame.renderTimeMs, frames[std::size_t(i - 1)].renderTimeMs);
    }
  }
}

// Counts the pictures it is shown without touching them.
class CountingVideoObserver final : public RtcVideoFrameDelegate {
 public:
  // A recording observer would copy each picture and add page faults of its own to the
  // measurement, so this one looks only at whether there is a buffer.
  bool onRenderVideoFrame(const RtcOutputVideoFrame& frame, RtcUid, const std::string&) override {
    if (frame.pixelBuffer) ++count;
    return true;
  }
  RtcVideoFormatPreference videoFormatPreference() const override { return RtcVideoFormatPreference::cvPixelNv12; }
  RtcVideoFramePosition observedFramePosition() const override { return RtcVideoFramePosition::preRenderer; }
  RtcVideoFrameProcessMode videoFrameProcessMode() const override { return RtcVideoFrameProcessMode::readOnly; }
  bool rotationApplied() const override { return true; }
  bool mirrorApplied() const override { return false; }
  // Raised in the engine's callback and read by the test thread while it waits, hence atomic.
  std::atomic<int> count{0};
};

// Raising the encoder's size from 1728x972 to full HD (adaptive quality does so during a session)
// sends the larger pictures through memory already in place: the sender's messages and the hub's
// and the receiver's body buffers hold full HD from their first picture. A buffer that grew only
// now would fault in megabytes afresh at each hop (hundreds of page faults each, tens of
// milliseconds on a loaded machine) while the frames wait behind it.
TEST_F(LoopbackRtcEngineTest, ALargerEncoderSizeWithinFullHdCrossesTheNetworkInMemoryAlreadyInPlace) {
  if (!orvina::testing::kPageFaultsTellMemoryUse) GTEST_SKIP() << "page faults include the sanitizer's shadow memory";
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  auto counted = std::make_shared<CountingVideoObserver>();
  ASSERT_TRUE(bob.engine->setVideoFrameDelegate(counted));
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  ASSERT_EQ(alice.engine->setVideoEncoderConfiguration({1728, 972, 0, 4000, 1000}), 0);
  std::vector<RtcExternalVideoFrame> pictures;
  // The pictures are made before anything is measured, because each takes 1920 * 1080 * 3 / 2 =
  // 3,110,400 bytes of new memory that would otherwise count as faults. They are full HD from the
  // start; only the encoder size changes during the test.
  for (int i = 0; i < 8; ++i) pictures.push_back(externalFrame(1920, 1080, i, 1000 + 40 * i));
  // Waits for each picture before the next goes out, so no queue builds up and no extra buffers
  // are needed for it. The comparison with index + 1 requires the indexes to be sent in order from
  // 0 without a gap.
  const auto send = [&](int index) {
    ASSERT_EQ(alice.engine->pushExternalVideoFrame(pictures[std::size_t(index)], 0), 0);
    ASSERT_TRUE(eventually([&] { return counted->count.load() == index + 1; }));
  };
  // The first four pictures warm up each hop at 1728x972, which is 2,519,424 bytes a picture and
  // so 590,976 bytes short of full HD. Whatever memory the path sets up on first use is touched
  // here, outside the measured stretch.
  for (int i = 0; i < 4; ++i) send(i);
  ASSERT_EQ(alice.engine->setVideoEncoderConfiguration({1920, 1080, 0, 4000, 1000}), 0);
  const auto before = orvina::testing::processPageFaults();
  for (int i = 4; i < 8; ++i) send(i);
  const auto faults = orvina::testing::processPageFaults() - before;
  RecordProperty("pageFaults", int(faults));
  // With pages of 4 KiB a full HD picture covers about 760 pages, so the limit is about 190 faults
  // for the whole process over four pictures. A single hop that took a fresh full HD buffer would
  // exceed it.
  EXPECT_LT(faults, orvina::testing::pagesOf(packedByteCount(PixelFormat::nv12VideoRange, 1920, 1080)) / 4);
}

TEST_F(LoopbackRtcEngineTest, EncoderFrameRateDecimatesPushedVideo) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  ASSERT_EQ(alice.engine->setVideoEncoderConfiguration({64, 36, 15, 100, 50}), 0);
  // One second of 30 fps source: every other frame goes out, 15 in all. Each is waited for before
  // the next push, so that a busy machine cannot make the links or the receiver drop one (media is
  // dropped by design when it queues up).
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // A push returns 0 whether or not its picture is passed on, so only the count at bob tells
    // which went out. The source times are 0, 33, 66, 100 ms and so on, against an encoder rate of
    // 15 a second.
    ASSERT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(64, 36, i, 1000 * i / 30), 0), 0);
    sync(alice, bob);
    // i / 2 + 1 expects a new picture at each even push: 1 after push 0, still 1 after push 1,
    // then 2 after push 2. The 30 markers sent by sync() fit in the data stream's allowance
    // although the clock does not move.
    ASSERT_TRUE(eventually([&] { return bob.video->frameCount() == std::size_t(i / 2 + 1); }));
  }
  EXPECT_EQ(bob.video->frameCount(), 15u);
}

TEST_F(LoopbackRtcEngineTest, BadPushesAreRefused) {
  auto alice = joined("alice");
  // The frame itself is good; it is refused because setExternalVideoSource has not been called
  // yet. The same call with bad frames further down gives kInvalidArgument instead.
  EXPECT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(64, 36, 0, 0), 0), loopback_status::kNotReady);
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  auto shortFrame = externalFrame(64, 36, 0, 0);
  // A 64x36 NV12 picture needs 3456 bytes, so 100 cannot hold what the frame claims.
  shortFrame.buffer = ByteBuffer(std::vector<std::uint8_t>(100));
  EXPECT_EQ(alice.engine->pushExternalVideoFrame(shortFrame, 0), loopback_status::kInvalidArgument);
  auto oddFrame = externalFrame(64, 36, 0, 0);
  oddFrame.stride = 63;
  EXPECT_EQ(alice.engine->pushExternalVideoFrame(oddFrame, 0), loopback_status::kInvalidArgument);

  const auto track = alice.engine->createCustomAudioTrack(RtcAudioTrackType::mixable, {});
  ASSERT_GT(track, 0);
  // 480 samples of one 16-bit channel are 960 bytes. The three pushes below depart from this shape
  // one at a time: a track id that was not created, a buffer 60 bytes short, and a sample rate
  // that is well formed but not supported.
  const std::vector<std::uint8_t> pcm(960);
  EXPECT_EQ(alice.engine->pushExternalAudioFrameRawData(pcm, 480, 48000, 1, track + 1, 0),
            loopback_status::kInvalidArgument);
  EXPECT_EQ(alice.engine->pushExternalAudioFrameRawData(std::span(pcm).first(900), 480, 48000, 1, track, 0),
            loopback_status::kInvalidArgument);
  EXPECT_EQ(alice.engine->pushExternalAudioFrameRawData(pcm, 480, 44100, 1, track, 0), loopback_status::kNotSupported);
}

TEST_F(LoopbackRtcEngineTest, AudioArrivesIntactWithIncreasingTimestamps) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  const auto track = alice.engine->createCustomAudioTrack(RtcAudioTrackType::mixable, {});
  ASSERT_GT(track, 0);
  RtcChannelMediaOptions update;
  // Only the track id is set. Fields left unset in an update leave the channel's earlier choices
  // alone, so the audio publication asked for at the join stays in force and now draws on this
  // track.
  update.publishCustomAudioTrackId = track;
  ASSERT_EQ(alice.engine->updateChannelEx(update, alice.connection()), 0);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> pcm(960);
    // Bytes count up from i * 3 and wrap past 255 to 0, so the packets start with 0, 3, 6 and 9
    // and a swapped pair would show. The times step by 10 ms, the length of 480 samples at 48000
    // Hz, which gives the 500 to 540 expected below.
    std::iota(pcm.begin(), pcm.end(), std::uint8_t(i * 3));
    ASSERT_EQ(alice.engine->pushExternalAudioFrameRawData(pcm, 480, 48000, 1, track, 500.0 + 10 * i), 0);
    sent.push_back(std::move(pcm));
  }
  // The first four packets must be in before the volume changes; otherwise the test could not tell
  // that the fifth, sent after the change, is the one it concerns.
  ASSERT_TRUE(eventually([&] { return bob.audio->frames().size() == 4; }));
  // Turning bob's playback of alice down changes nothing that the observer sees.
  ASSERT_EQ(bob.engine->adjustUserPlaybackSignalVolumeEx(alice.delegate->joinedUid(), 10, bob.connection()), 0);
  std::vector<std::uint8_t> last(960, 0x7f);
  ASSERT_EQ(alice.engine->pushExternalAudioFrameRawData(last, 480, 48000, 1, track, 540.0), 0);
  sent.push_back(last);
  ASSERT_TRUE(eventually([&] { return bob.audio->frames().size() == 5; }));

  const auto frames = bob.audio->frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].uid, alice.delegate->joinedUid());
    EXPECT_EQ(frames[i].samplesPerChannel, 480);
    EXPECT_EQ(frames[i].channels, 1);
    EXPECT_EQ(frames[i].samplesPerSec, 48000);
    EXPECT_EQ(frames[i].renderTimeMs, 500 + 10 * std::int64_t(i));
    EXPECT_EQ(frames[i].bytes, sent[i]);
  }
}

// Audio and video are numbered apart: a peer that has sent more audio packets than pictures still
// gets its pictures through.
TEST_F(LoopbackRtcEngineTest, VideoStillArrivesAfterMoreAudioThanVideo) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  ASSERT_EQ(alice.engine->setVideoEncoderConfiguration({64, 36, 0, 100, 50}), 0);
  const auto track = alice.engine->createCustomAudioTrack(RtcAudioTrackType::mixable, {});
  ASSERT_GT(track, 0);
  RtcChannelMediaOptions update;
  update.publishCustomAudioTrackId = track;
  ASSERT_EQ(alice.engine->updateChannelEx(update, alice.connection()), 0);
  const std::vector<std::uint8_t> pcm(960);
  // Each picture is followed by four audio packets of 10 ms, filling the 40 ms to the next
  // picture. When the second picture is sent, four audio packets have gone before it: with one
  // running number remembered for both kinds, it would look older than the audio and be dropped.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(64, 36, i, 1000 + 40 * i), 0), 0);
    for (int packet = 0; packet < 4; ++packet) {
      ASSERT_EQ(alice.engine->pushExternalAudioFrameRawData(pcm, 480, 48000, 1, track, 1000.0 + 40 * i + 10 * packet), 0);
    }
  }
  ASSERT_TRUE(eventually([&] { return bob.video->frameCount() == 3 && bob.audio->frames().size() == 12; }))
      << bob.video->frameCount() << " pictures, " << bob.audio->frames().size() << " audio packets";
}

TEST_F(LoopbackRtcEngineTest, MutedRemoteVideoStopsUntilUnmuted) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  const auto aliceUid = alice.delegate->joinedUid();
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  // The seed sets both the bytes and the time (seed * 100 ms), so seeds must grow for the times to
  // move forward. The marker follows the picture on the same ordered path and is not affected by a
  // video mute, so it arrives even when the picture does not.
  const auto pushThenSync = [&](int seed) {
    ASSERT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(64, 36, seed, seed * 100), 0), 0);
    sync(alice, bob);
  };
  pushThenSync(1);
  ASSERT_TRUE(eventually([&] { return bob.video->frameCount() == 1; }));
  // The mute is waited for nowhere, so the next two pictures may reach the hub before the mute
  // does. The check after them still allows none through to the observer.
  ASSERT_EQ(bob.engine->muteRemoteVideoStreamEx(aliceUid, true, bob.connection()), 0);
  pushThenSync(2);
  pushThenSync(3);
  EXPECT_EQ(bob.video->frameCount(), 1u);
  ASSERT_EQ(bob.engine->muteRemoteVideoStreamEx(aliceUid, false, bob.connection()), 0);
  // The hub learns of the unmute on bob's connection, unordered with alice's frames: keep sending
  // (a second apart, within the data stream's rate) until one comes through.
  int seed = 4;
  // The condition does work of its own: each look that finds no new picture moves the clock a
  // second, sends another one with the next seed and reports false, so that eventually() looks
  // again.
  ASSERT_TRUE(eventually([&] {
    if (bob.video->frameCount() > 1) return true;
    clock_.advance(1s);
    pushThenSync(seed++);
    return false;
  }));
  EXPECT_EQ(bob.video->frames().back().uid, aliceUid);
}

TEST_F(LoopbackRtcEngineTest, DataStreamIsOrderedAndLimitedLikeANetwork) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  int stream = 0;
  ASSERT_EQ(alice.engine->createDataStreamEx(stream, {true, false}, alice.connection()), 0);
  // All 60 packets are sent with the clock standing still, so they fall in one rate window; at 100
  // bytes each they use 6000 bytes of its byte budget. The fill byte is the packet's index, which
  // lets the loop below check the order.
  for (int i = 0; i < 60; ++i) {
    const std::vector<std::uint8_t> packet(100, std::uint8_t(i));
    ASSERT_EQ(alice.engine->sendStreamMessageEx(stream, packet, alice.connection()), 0) << i;
  }
  const std::vector<std::uint8_t> small(10, 0xee);
  EXPECT_EQ(alice.engine->sendStreamMessageEx(stream, small, alice.connection()), loopback_status::kTooOften);
  const std::vector<std::uint8_t> oversized(kDataStreamMaxPacketBytes + 1, 1);
  // The window is already full at this point, yet the answer is kPacketTooLarge, and the unknown
  // stream gets kInvalidArgument: both checks come before the rate limit.
  EXPECT_EQ(alice.engine->sendStreamMessageEx(stream, oversized, alice.connection()), loopback_status::kPacketTooLarge);
  EXPECT_EQ(alice.engine->sendStreamMessageEx(stream + 7, small, alice.connection()), loopback_status::kInvalidArgument);

  ASSERT_TRUE(eventually([&] { return bob.delegate->packets().size() == 60; }));
  const auto packets = bob.delegate->packets();
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(packets[std::size_t(i)].uid, alice.delegate->joinedUid());
    EXPECT_EQ(packets[std::size_t(i)].streamId, stream);
    EXPECT_EQ(packets[std::size_t(i)].data, std::vector<std::uint8_t>(100, std::uint8_t(i)));
  }
  // The window rolls on with time.
  clock_.advance(1s);
  EXPECT_EQ(alice.engine->sendStreamMessageEx(stream, small, alice.connection()), 0);
  // The byte budget binds before the packet count does.
  clock_.advance(1s);
  const std::vector<std::uint8_t> full(kDataStreamMaxPacketBytes, 2);
  // Sends as many whole packets as the budget holds. The division rounds down, so whatever is left
  // is less than one packet and the next one must be refused.
  for (std::size_t i = 0; i < kDataStreamMaxBytesPerSecond / kDataStreamMaxPacketBytes; ++i) {
    ASSERT_EQ(alice.engine->sendStreamMessageEx(stream, full, alice.connection()), 0) << i;
  }
  EXPECT_EQ(alice.engine->sendStreamMessageEx(stream, full, alice.connection()), loopback_status::kTooOften);
}

TEST_F(LoopbackRtcEngineTest, PublicationChangesAndLeaveReachTheOtherPeer) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  const auto uid = std::to_string(alice.delegate->joinedUid());
  RtcChannelMediaOptions stop;
  // Only this field is set, so the update stops the video and leaves the audio publication as it
  // was.
  stop.publishCustomVideoTrack = false;
  ASSERT_EQ(alice.engine->updateChannelEx(stop, alice.connection()), 0);
  EXPECT_TRUE(eventually([&] { return bob.delegate->has("remoteVideo " + uid + " 0 5"); }));  // stopped, muted
  RtcChannelMediaOptions start;
  start.publishCustomVideoTrack = true;
  ASSERT_EQ(alice.engine->updateChannelEx(start, alice.connection()), 0);
  // Two in all: one from alice's arrival in the room and one from this restart. Checking with
  // has() would be satisfied by the first and prove nothing about the restart.
  EXPECT_TRUE(eventually([&] { return bob.delegate->count("remoteVideo " + uid + " 1 6") == 2; }));

  // Taken before the leave because leaving is itself silent for the one who leaves: the total must
  // be the same after bob has seen her go.
  const auto aliceEvents = alice.delegate->events().size();
  ASSERT_EQ(alice.engine->leaveChannelEx(kChannel, "alice"), 0);
  EXPECT_TRUE(eventually([&] {
    return bob.delegate->has("remoteVideo " + uid + " 0 7") && bob.delegate->has("offline " + uid + " 0");
  }));
  // The lookup relies on the offline event awaited just above; the recorder still knows alice's
  // old uid, but bob's engine no longer resolves it.
  EXPECT_FALSE(bob.engine->getUserInfoByUidEx(alice.delegate->joinedUid(), bob.connection()));
  // Once left, alice hears nothing more of the channel.
  EXPECT_EQ(alice.delegate->events().size(), aliceEvents);
  EXPECT_EQ(alice.engine->sendStreamMessageEx(1, std::vector<std::uint8_t>{1}, {kChannel, 0}),
            loopback_status::kNotInChannel);
}

TEST_F(LoopbackRtcEngineTest, StatisticsComeFromRealCountsEveryPeriod) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  ASSERT_EQ(alice.engine->setVideoEncoderConfiguration({160, 90, 0, 300, 100}), 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(160, 90, i, i * 40), 0), 0);
    // Syncing after each picture keeps the pictures from queueing up, where some could be dropped
    // and the counts below would no longer be those of ten pictures.
    sync(alice, bob);
  }
  ASSERT_TRUE(eventually([&] { return bob.video->frameCount() == 10; }));
  // Both engines' statistics loops sleep on the manual clock: move it a period at a time until both
  // have reported a window holding the frames. The clock moves again only once every loop sleeps
  // again: run ahead of a loop that is slow to wake, it would report one long window in which ten
  // frames round to a rate of zero.
  const auto sleepers = clock_.sleeperCount();
  ASSERT_TRUE(eventually(
      [&] {
        const auto local = alice.delegate->localStats();
        const auto remote = bob.delegate->remoteStats();
        // Looks for some report with content rather than the latest one, since a period without
        // pictures gives a report of zeros. Ten pictures in one period of 2 s make 5 a second.
        return std::any_of(local.begin(), local.end(), [](const RtcLocalVideoStats& s) { return s.sentFrameRate > 0; }) &&
               std::any_of(remote.begin(), remote.end(), [](const RtcRemoteVideoStats& s) { return s.width > 0; });
      },
      [&] {
        if (clock_.sleeperCount() >= sleepers) clock_.advance(2s);
      }));
  const auto locals = alice.delegate->localStats();
  const auto local = *std::find_if(locals.begin(), locals.end(), [](const RtcLocalVideoStats& s) { return s.sentFrameRate > 0; });
  EXPECT_EQ(local.encodedFrameWidth, 160);
  EXPECT_EQ(local.encodedFrameHeight, 90);
  EXPECT_EQ(local.txPacketLossRate, 0);
  const auto remotes = bob.delegate->remoteStats();
  const auto counted = std::find_if(remotes.begin(), remotes.end(), [](const RtcRemoteVideoStats& s) { return s.width > 0; });
  ASSERT_NE(counted, remotes.end());
  EXPECT_EQ(counted->uid, alice.delegate->joinedUid());
  EXPECT_EQ(counted->height, 90);
  EXPECT_EQ(counted->packetLossRate, 0);
  EXPECT_TRUE(bob.delegate->has("quality 0 1 1"));  // excellent both ways
}

TEST_F(LoopbackRtcEngineTest, TokenExpiryIsReported) {
  auto alice = makePeer("alice");
  // Thirty seconds is long enough for the join and for the check that no new token is asked for at
  // once, as the clock has not moved by then.
  ASSERT_EQ(alice.engine->joinChannelEx(token("alice", 30s), kChannel, "alice", alice.delegate, publishing(false, false)),
            0);
  ASSERT_TRUE(eventually([&] { return alice.delegate->joinedUid() != 0; }));
  EXPECT_FALSE(alice.delegate->has("requestToken"));
  // Steps the clock a second between looks instead of jumping, so the test does not depend on how
  // long before the expiry the request comes.
  EXPECT_TRUE(eventually([&] { return alice.delegate->has("requestToken"); }, [&] { clock_.advance(1s); }));
  EXPECT_EQ(alice.delegate->count("requestToken"), 1u);
}

TEST_F(LoopbackRtcEngineTest, SyntheticCameraFramesArePublished) {
  RtcChannelMediaOptions camera;
  // Only the camera track is asked for; the custom tracks keep their defaults. Bob's pictures
  // therefore have to come from the capture started below, as the test pushes none.
  camera.publishCameraTrack = true;
  auto peers = pair(camera);
  auto& alice = peers.first;
  auto& bob = peers.second;
  ASSERT_EQ(alice.engine->setVideoEncoderConfiguration({320, 180, 0, 500, 100}), 0);
  // An unknown device id is refused at the call itself, and the refusal does not stand in the way
  // of the good start that follows.
  EXPECT_EQ(alice.engine->startCameraCapture(RtcVideoSourceType::cameraPrimary, {"no-such-camera", 640, 360, 24, true}),
            loopback_status::kInvalidArgument);
  ASSERT_EQ(alice.engine->startCameraCapture(RtcVideoSourceType::cameraPrimary,
                                             {std::string(kSyntheticCameraId), 640, 360, 24, true}),
            0);
  // At 24 pictures a second one is due about every 41.7 ms, so each step of 42 ms brings the next.
  ASSERT_TRUE(eventually([&] { return bob.video->frameCount() >= 3; }, [&] { clock_.advance(42ms); }));
  // Bob gets the encoder's size, while the first-frame event at alice gives the size captured,
  // 640x360: scaling applies to what is sent, not to the capture.
  EXPECT_EQ(bob.video->frames().front().width, 320);
  EXPECT_TRUE(eventually([&] { return alice.delegate->has("firstLocalFrame 640x360"); }));
  EXPECT_TRUE(alice.delegate->has("localVideo 1"));
  ASSERT_EQ(alice.engine->stopCameraCapture(RtcVideoSourceType::cameraPrimary), 0);
  EXPECT_TRUE(eventually([&] { return alice.delegate->has("localVideo 0"); }));
}

// A canvas offering a sink that records what the engine draws into it, from the engine's thread.
class RecordingSinkCanvas final : public RtcVideoView {
 public:
  // Turns each call into a line of text, so that a test can compare whole sequences. The mutex is
  // needed because drawing happens on the engine's thread while the test reads.
  class Sink final : public RtcVideoFrameSink {
   public:
    void drawFrame(const PixelBuffer& picture, RtcRenderMode mode, bool mirrored) override {
      std::lock_guard guard(mutex_);
      // Every mode other than fit is written as "fill", which is why a canvas bound with
      // RtcRenderMode::hidden is expected to record "fill" below.
      events_.push_back("frame " + std::to_string(picture.width()) + "x" + std::to_string(picture.height()) +
                        (mode == RtcRenderMode::fit ? " fit" : " fill") + (mirrored ? " mirrored" : ""));
    }
    void clear() override {
      std::lock_guard guard(mutex_);
      events_.push_back("clear");
    }
    // Returns a copy made under the lock, so a caller's list stays as it was while drawing goes
    // on.
    std::vector<std::string> events() const {
      std::lock_guard guard(mutex_);
      return events_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
  };

  std::shared_ptr<RtcVideoFrameSink> frameSink() const override { return sink; }
  const std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

TEST_F(LoopbackRtcEngineTest, CameraPreviewIsDrawnIntoTheBoundCanvasWhileThePreviewRuns) {
  // The peer is created but does not join: neither the capture nor the preview needs a channel.
  auto alice = makePeer("alice");
  const auto first = std::make_shared<RecordingSinkCanvas>();
  const auto second = std::make_shared<RecordingSinkCanvas>();
  const auto canvas = [](std::shared_ptr<RtcVideoView> view, RtcRenderMode mode, RtcMirrorMode mirror) {
    return RtcVideoCanvas{std::move(view), 0, RtcVideoSourceType::cameraPrimary, mode, mirror};
  };
  ASSERT_EQ(alice.engine->setupLocalVideo(canvas(first, RtcRenderMode::fit, RtcMirrorMode::enabled)), 0);
  ASSERT_EQ(alice.engine->startCameraCapture(RtcVideoSourceType::cameraPrimary,
                                             {std::string(kSyntheticCameraId), 640, 360, 24, true}),
            0);
  // Waits until the camera has delivered a picture. Only then does an empty sink show that binding
  // a canvas is not enough and that startPreview is what begins the drawing.
  ASSERT_TRUE(eventually([&] { return alice.delegate->has("firstLocalFrame 640x360"); }));
  EXPECT_TRUE(first->sink->events().empty());  // bound, but the preview does not run yet

  ASSERT_EQ(alice.engine->startPreview(RtcVideoSourceType::cameraPrimary), 0);
  ASSERT_TRUE(eventually([&] { return first->sink->events().size() >= 2; }, [&] { clock_.advance(42ms); }));
  EXPECT_EQ(first->sink->events().front(), "frame 640x360 fit mirrored");

  // Another canvas takes over: the first is cleared and gets nothing after that.
  ASSERT_EQ(alice.engine->setupLocalVideo(canvas(second, RtcRenderMode::hidden, RtcMirrorMode::disabled)), 0);
  // This snapshot is taken without a wait, so the old canvas has to be cleared by the time
  // setupLocalVideo returns. It is compared again once the second canvas has had two pictures,
  // which gives a stray drawing into the first the time to show.
  const auto cleared = first->sink->events();
  EXPECT_EQ(cleared.back(), "clear");
  ASSERT_TRUE(eventually([&] { return second->sink->events().size() >= 2; }, [&] { clock_.advance(42ms); }));
  EXPECT_EQ(second->sink->events().front(), "frame 640x360 fill");
  EXPECT_EQ(first->sink->events(), cleared);

  // A canvas without a sink is bound and shows nothing; stopping the preview clears a sink canvas.
  ASSERT_EQ(alice.engine->setupLocalVideo(canvas(std::make_shared<RtcVideoView>(), RtcRenderMode::fit,
                                                 RtcMirrorMode::disabled)),
            0);
  EXPECT_EQ(second->sink->events().back(), "clear");
  ASSERT_EQ(alice.engine->setupLocalVideo(canvas(second, RtcRenderMode::fit, RtcMirrorMode::disabled)), 0);
  ASSERT_EQ(alice.engine->stopPreview(RtcVideoSourceType::cameraPrimary), 0);
  EXPECT_EQ(second->sink->events().back(), "clear");
  ASSERT_EQ(alice.engine->stopCameraCapture(RtcVideoSourceType::cameraPrimary), 0);
}

TEST_F(LoopbackRtcEngineTest, DestroyedEngineIsSilentAndRefusesEverything) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  // Counted before destroy() and compared at the end, so anything that the teardown itself
  // reported to alice's delegate would fail the test too.
  const auto aliceEvents = alice.delegate->events().size();
  alice.engine->destroy();
  EXPECT_EQ(alice.engine->joinChannelEx(token("alice"), "room-2", "alice", alice.delegate, {}),
            loopback_status::kNotInitialized);
  EXPECT_EQ(alice.engine->enableVideo(), loopback_status::kNotInitialized);
  EXPECT_FALSE(alice.engine->setVideoFrameDelegate(alice.video));
  // Bob learns that alice has gone although she did not call leaveChannelEx; destroying the engine
  // ends her membership.
  EXPECT_TRUE(eventually([&] { return bob.delegate->count("offline ") == 1; }));
  // Four seconds are two statistics periods, enough for a loop that was still running to report
  // something.
  clock_.advance(4s);
  EXPECT_EQ(alice.delegate->events().size(), aliceEvents);
}

TEST_F(LoopbackRtcEngineTest, ExpiredDelegatesAreNotCalled) {
  auto peers = pair();
  auto& alice = peers.first;
  auto& bob = peers.second;
  // From here on the test holds neither recorder, and bob.connection() would go through a null
  // pointer. The push and the leave that follow give bob's engine a picture and room events to
  // report with those recipients gone.
  bob.delegate.reset();
  bob.video.reset();
  ASSERT_EQ(alice.engine->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame), 0);
  ASSERT_EQ(alice.engine->pushExternalVideoFrame(externalFrame(64, 36, 1, 0), 0), 0);
  ASSERT_EQ(alice.engine->leaveChannelEx(kChannel, "alice"), 0);
  // Nothing to observe but the absence of a crash under the sanitizers; destroying joins the threads.
  bob.engine->destroy();
}

// A peer that speaks the wire itself can send anything; the receiving engine checks every picture's
// size before an observer sees it.
TEST_F(LoopbackRtcEngineTest, MalformedFramesNeverReachObservers) {
  auto bob = joined("bob", publishing(false, false));
  boost::asio::io_context io;
  auto raw = joinedByHand(io, "mallory");
  ASSERT_TRUE(eventually([&] { return bob.delegate->count("info ") == 1; }));
  const auto send = [&](const std::vector<std::uint8_t>& message) { boost::asio::write(raw, boost::asio::buffer(message)); };
  const std::vector<std::uint8_t> tooShort(100);
  // Each message spoils one thing: 100 bytes for a 64x36 picture that needs 3456, an odd width of
  // 63, a width of 100000 whose 300,000 bytes are missing, and an audio packet of 100 bytes that
  // claims 480 samples.
  send(encodeMedia(MessageType::video, {0, 1, 0, 0, 64, 36}, tooShort));
  send(encodeMedia(MessageType::video, {0, 2, 0, 0, 63, 36}, pattern(64, 36, 0)));
  send(encodeMedia(MessageType::video, {0, 3, 0, 0, 100000, 2}, tooShort));
  send(encodeMedia(MessageType::audio, {0, 4, 0, 0, 480, 48000}, tooShort));
  // The good picture goes last on the same ordered connection, so once it is shown the four before
  // it have been dealt with. It also shows that bad messages do not cost the sender its place in
  // the room.
  send(encodeMedia(MessageType::video, {0, 5, 0, 0, 64, 36}, pattern(64, 36, 5)));
  ASSERT_TRUE(eventually([&] { return bob.video->frameCount() == 1; }));
  EXPECT_EQ(bob.video->frames().front().bytes, pattern(64, 36, 5));
  EXPECT_TRUE(bob.audio->frames().empty());
}

// A peer's send time is its own word: times that would overflow the delay arithmetic, or lie in
// the future, are no delay samples.
TEST_F(LoopbackRtcEngineTest, SendTimesOutOfRangeAreNotDelaySamples) {
  auto bob = joined("bob", publishing(false, false));
  boost::asio::io_context io;
  auto raw = joinedByHand(io, "mallory");
  ASSERT_TRUE(eventually([&] { return bob.delegate->count("info ") == 1; }));
  // Send times are nanoseconds on the manual clock, which the receiving engine shares, so a
  // picture sent "now" has a delay of exactly 0 as long as the clock stands still.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  // Subtracting the smallest value from the present would overflow 64 bits; the largest value and
  // the one a second ahead lie in the future, and -1 is negative. Only the last entry is a usable
  // time.
  const std::int64_t sendTimes[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                    -1, now + 1'000'000'000, now};
  std::uint64_t sequence = 0;
  for (const auto sendTime : sendTimes) {
    ++sequence;
    boost::asio::write(raw, boost::asio::buffer(encodeMedia(MessageType::video, {0, sequence, sendTime, 0, 64, 36},
                                                            pattern(64, 36, int(sequence)))));
  }
  // All five pictures must be shown: a bad send time costs only the delay sample, not the picture.
  // They also have to arrive before the clock is advanced below, or the last one would be measured
  // with a delay of 2 s or more.
  ASSERT_TRUE(eventually([&] { return bob.video->frameCount() == std::size(sendTimes); }));
  ASSERT_TRUE(eventually(
      [&] {
        const auto remotes = bob.delegate->remoteStats();
        return std::any_of(remotes.begin(), remotes.end(), [](const RtcRemoteVideoStats& s) { return s.width > 0; });
      },
      [&] { clock_.advance(2s); }));
  const auto remotes = bob.delegate->remoteStats();
  const auto counted = std::find_if(remotes.begin(), remotes.end(), [](const RtcRemoteVideoStats& s) { return s.width > 0; });
  EXPECT_EQ(counted->e2eDelay, 0);  // only the last frame, sent "now", was a sample
}

}  // namespace
}  // namespace orvina::platform::rtc_loopback
