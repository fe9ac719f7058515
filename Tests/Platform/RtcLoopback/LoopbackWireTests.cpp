/*
 * Checks the loopback transport from both ends: messages are encoded, stripped of their length
 * header and parsed again, sent over a real socket pair on this machine, or damaged so that
 * parsing must refuse them. The link tests drive everything through one io_context on the test's
 * own thread, so nothing is written or read until the test runs it. Room tokens are minted and
 * then verified against changed claims and changed spellings. The video shaper is fed computed
 * timestamps and picture sizes, so its results do not depend on a real clock or camera.
 */
#include "Platform/RtcLoopback/LoopbackLink.h"
#include "Platform/RtcLoopback/LoopbackVideoShaper.h"
#include "Platform/RtcLoopback/LoopbackWire.h"
#include "Platform/RtcLoopback/RoomToken.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace orvina::platform::rtc_loopback {
namespace {

using namespace std::chrono_literals;

// Parsing takes a body without its length header, while the encoders return both, so each message
// passes through here first. The result is a view: the message has to outlive it and hold at least
// kHeaderBytes bytes.
std::span<const std::uint8_t> bodyOf(const std::vector<std::uint8_t>& message) {
  return std::span(message).subspan(kHeaderBytes);
}

TEST(LoopbackWireTest, MessagesRoundTrip) {
  const auto join = parse(bodyOf(encodeJoin({"app", "room", "alice", "token", true, false, false, true})));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->join.channelId, "room");
  EXPECT_EQ(join->join.userAccount, "alice");
  EXPECT_TRUE(join->join.publishVideo);
  EXPECT_FALSE(join->join.publishAudio);
  EXPECT_FALSE(join->join.autoSubscribeVideo);
  EXPECT_TRUE(join->join.autoSubscribeAudio);

  // The media message starts with sender uid 0 and is restamped to 77. Sequence 9, width 4 and the
  // three payload bytes have to come through that rewrite unchanged. The restamped result is a
  // whole message again, which is why bodyOf is applied a second time.
  const std::vector<std::uint8_t> payload{1, 2, 3};
  const auto media = encodeMedia(MessageType::data, {0, 9, 10, 11, 4, 0}, payload);
  const auto restamped = restampSender(bodyOf(media), 77);
  const auto parsed = parse(bodyOf(restamped));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->media.senderUid, 77u);
  EXPECT_EQ(parsed->media.sequence, 9u);
  EXPECT_EQ(parsed->media.width, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()), payload);
}

TEST(LoopbackWireTest, AShellWrittenIntoAReusedMessageMatchesANewOne) {
  const MediaHeader first{0, 1, 10, 20, 4, 2};
  const MediaHeader second{0, 2, 30, 40, 4, 2};
  std::vector<std::uint8_t> message;
  encodeMediaShellInto(message, MessageType::video, first, 12);
  EXPECT_EQ(message, encodeMediaShell(MessageType::video, first, 12));
  // The twelve payload bytes are dirtied to look like a message already used once. Both shells ask
  // for the same payload size, so the second one fits in the storage already there.
  std::fill(message.end() - 12, message.end(), std::uint8_t(7));
  const auto* storage = message.data();
  encodeMediaShellInto(message, MessageType::video, second, 12);
  // The same address shows that the vector was not reallocated, while the fields below show that
  // the old header was replaced: sequence 1 became 2 and the time 20 became 40.
  EXPECT_EQ(message.data(), storage);
  const auto parsed = parse(bodyOf(message));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->media.sequence, 2u);
  EXPECT_EQ(parsed->media.presentationNs, 40);
  EXPECT_EQ(parsed->payload.size(), 12u);
}

TEST(LoopbackLinkTest, MediaWaitsBehindAtMostTheBoundButAnIdleLinkTakesAnyMessage) {
  // The socket's executor never runs here, so nothing queued is written meanwhile.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The connect
  // below completes against the listening queue; no accept is needed for a link that is only
  // written to.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  // The bound is 1000 bytes. The first 2000-byte frame exceeds it and is still taken because
  // nothing is waiting; after that, even 10 more bytes of media are over the bound. The second
  // argument of send marks what may be refused.
  const auto link = std::make_shared<LoopbackLink>(std::move(socket), 1000);
  const auto bytes = [](std::size_t size) { return std::make_shared<const std::vector<std::uint8_t>>(size); };
  EXPECT_TRUE(link->send(bytes(2000), true)) << "an idle link takes a frame beyond the bound";
  EXPECT_FALSE(link->send(bytes(2000), true)) << "the next frame would wait behind it";
  EXPECT_FALSE(link->send(bytes(10), true)) << "even a small packet, beyond the bound";
  EXPECT_TRUE(link->send(bytes(10), false)) << "control messages are queued";
  link->close();
  io.run();  // the queued writes end with the close
}

// A forwarded picture: the hub's head with the sender's uid, then the body as it arrived. The
// reader reuses a body's buffer once it is let go, and never one still held.
TEST(LoopbackLinkTest, TwoPieceMessagesArriveWholeAndReadBuffersAreReusedOnlyWhenLetGo) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  // The client is already connected, so this blocking accept returns at once. Five pictures of 200
  // KiB wait together later, about 1 MB, far below this bound. The receiver's bound of 1000 does
  // not matter, as it sends nothing.
  const auto sender = std::make_shared<LoopbackLink>(acceptor.accept(), 64u * 1024 * 1024);
  const auto receiver = std::make_shared<LoopbackLink>(std::move(client), 1000);
  std::vector<Message> messages;
  std::vector<LoopbackLink::Bytes> held;
  std::vector<const std::uint8_t*> storage;
  // The handler captures this by reference, so clearing it later changes what happens to the
  // bodies of the messages that follow.
  bool keep = true;
  receiver->start(
      [&](const Message& message, const LoopbackLink::Bytes& body) {
        messages.push_back(message);
        // The address identifies the buffer a body was read into; comparing addresses later tells
        // reuse from a fresh allocation.
        storage.push_back(body->data());
        if (keep) held.push_back(body);
      },
      [] {});
  sender->start([](const Message&, const LoopbackLink::Bytes&) {}, [] {});

  // Acts as the hub does: a picture arrives with sender uid 0 and loses its length header, and a
  // new head is built for uid 55. The large body is shared with the link instead of being encoded
  // again.
  const auto forward = [&](std::uint64_t sequence, std::uint8_t fill) {
    const std::vector<std::uint8_t> payload(200 * 1024, fill);
    const auto arrived = encodeMedia(MessageType::video, {0, sequence, 1, 2, 3, 4}, payload);
    const auto body = std::make_shared<const std::vector<std::uint8_t>>(arrived.begin() + kHeaderBytes, arrived.end());
    const auto head = std::make_shared<const std::vector<std::uint8_t>>(restampedHead(*body, 55));
    // The head already carries the sender, so the first kSenderPrefixBytes of the body are left
    // out; sending them too would repeat those fields in the stream and spoil the parse.
    EXPECT_TRUE(sender->send(LoopbackLink::Outgoing{head, body, kSenderPrefixBytes}, false));
  };
  const auto receive = [&](std::size_t count) {
    // One picture can take several reads, so handlers run one at a time until enough messages are
    // in. If nothing happens for 10 seconds, run_one_for returns 0 and the count check fails
    // instead of the test hanging.
    while (messages.size() < count && io.run_one_for(10s)) {
    }
    ASSERT_EQ(messages.size(), count);
  };
  // Each picture is filled with its own index, so a buffer overwritten by a later picture shows up
  // as wrong bytes.
  for (std::uint8_t index = 0; index < 5; ++index) forward(index, index);
  receive(5);
  for (std::size_t index = 0; index < held.size(); ++index) {
    EXPECT_EQ(messages[index].media.senderUid, 55u);
    EXPECT_EQ(messages[index].media.sequence, index);
    EXPECT_EQ(messages[index].media.width, 3);
    EXPECT_EQ(messages[index].payload.size(), 200u * 1024);
    EXPECT_TRUE(std::all_of(messages[index].payload.begin(), messages[index].payload.end(),
                            [&](std::uint8_t byte) { return byte == index; }))
        << "a held body was overwritten";
  }
  EXPECT_EQ(std::set(storage.begin(), storage.end()).size(), 5u) << "no held buffer is read into again";

  // Dropping these references lets the earlier buffers go, and with keep false the handler holds
  // no new ones. Messages 5, 6 and 7 should then all land at one address.
  held.clear();
  keep = false;
  for (std::uint8_t index = 5; index < 8; ++index) forward(index, index);
  receive(8);
  EXPECT_EQ(storage[5], storage[6]) << "a let-go buffer is read into again";
  EXPECT_EQ(storage[6], storage[7]);
  // The shared buffer was filled with 5, then 6, then 7, so the last message is the one whose
  // bytes it still holds.
  EXPECT_EQ(messages[7].payload.front(), 7);
  // Closing both ends finishes their pending reads and writes; without that, the final run would
  // wait on them.
  sender->close();
  receiver->close();
  io.run();
}

TEST(LoopbackWireTest, MalformedBodiesAndLengthsAreRefused) {
  const std::vector<std::uint8_t> payload(16, 1);
  const auto media = encodeMedia(MessageType::video, {0, 1, 0, 0, 2, 2}, payload);
  const auto body = bodyOf(media);
  EXPECT_FALSE(parse(body.first(body.size() - 1))) << "truncated payload";
  auto trailing = std::vector<std::uint8_t>(body.begin(), body.end());
  trailing.push_back(0);
  EXPECT_FALSE(parse(trailing)) << "trailing bytes";
  auto lying = std::vector<std::uint8_t>(body.begin(), body.end());
  // Offset 41 is the type byte plus 40 bytes of header fields, where the payload length starts.
  // With 0xff there it claims at least 255 bytes while 16 follow.
  lying[1 + 40] = 0xff;  // the payload length claims more than there is
  EXPECT_FALSE(parse(lying));
  EXPECT_FALSE(parse(std::vector<std::uint8_t>{99})) << "unknown type";
  EXPECT_FALSE(parse(std::vector<std::uint8_t>{})) << "empty";
  // The last byte of a publish message is a flag. Only 0 and 1 are valid, so 2 is refused rather
  // than taken as true.
  auto badFlag = encodePublish(MessageType::publish, {0, true, false});
  badFlag.back() = 2;
  EXPECT_FALSE(parse(bodyOf(badFlag)));

  // Lengths are little-endian: 10 00 00 00 is 16, and ff ff ff 7f is 2147483647. A zero length is
  // refused as well, since a body has at least its type byte.
  const std::array<std::uint8_t, 4> zero{0, 0, 0, 0};
  const std::array<std::uint8_t, 4> huge{0xff, 0xff, 0xff, 0x7f};
  const std::array<std::uint8_t, 4> fine{0x10, 0, 0, 0};
  EXPECT_FALSE(bodyLength(zero));
  EXPECT_FALSE(bodyLength(huge));
  EXPECT_EQ(bodyLength(fine), 16u);
}

TEST(RoomTokenTest, OnlyTheSignedClaimsVerify) {
  // Whole seconds, the precision a token carries, so the expiry returned by verification can be
  // compared exactly.
  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto token = mintRoomToken("secret", {"app", "room", "alice", expiry});
  EXPECT_EQ(verifyRoomToken("secret", token, "app", "room", "alice"), expiry);
  EXPECT_FALSE(verifyRoomToken("other", token, "app", "room", "alice"));
  EXPECT_FALSE(verifyRoomToken("secret", token, "app2", "room", "alice"));
  EXPECT_FALSE(verifyRoomToken("secret", token, "app", "room", "alicf"));
  // Field boundaries count: "ab"+"c" is not "a"+"bc".
  const auto split = mintRoomToken("secret", {"app", "ab", "c", expiry});
  EXPECT_FALSE(verifyRoomToken("secret", split, "app", "a", "bc"));
  auto tampered = token;
  // The text starts with "v1.1800000000", so index 4 is the 8 and the expiry becomes 1900000000.
  // The conditional makes sure the digit really changes.
  tampered[4] = tampered[4] == '9' ? '8' : '9';  // the expiry is signed too
  EXPECT_FALSE(verifyRoomToken("secret", tampered, "app", "room", "alice"));
  // Text without the token's form is refused with an empty result, as a wrong signature is; so is
  // a negative expiry.
  EXPECT_FALSE(verifyRoomToken("secret", "", "app", "room", "alice"));
  EXPECT_FALSE(verifyRoomToken("secret", "v1.-5.abc", "app", "room", "alice"));
}

// The token with the lowest bit of its last base64url character flipped: 32 signature bytes leave
// that bit unused, so the bytes decoded stay the same.
std::string strayLowBit(std::string token) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Flipping the lowest bit swaps neighbours such as A (0) and B (1), so the index stays within
  // the 64 characters. The token must be non-empty and end in a character of this alphabet.
  token.back() = kAlphabet[kAlphabet.find(token.back()) ^ 1];
  return token;
}

// Only the exact text minted verifies: another spelling of the same expiry or signature bytes is a
// different token (the hub retires tokens by their text), and no two mints are alike.
TEST(RoomTokenTest, OnlyTheMintedSpellingVerifies) {
  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto token = mintRoomToken("secret", {"app", "room", "alice", expiry});
  // The untouched token has to verify first; otherwise the refusals below would prove nothing
  // about the respellings.
  ASSERT_EQ(verifyRoomToken("secret", token, "app", "room", "alice"), expiry);
  EXPECT_NE(mintRoomToken("secret", {"app", "room", "alice", expiry}), token);
  // A token reads version, expiry, nonce, signature, separated by dots. The text after the last
  // dot is the signature, and substr(3) drops "v1." so that a character can be put before the
  // expiry digits.
  const auto lastDot = token.rfind('.');
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"padding after the signature", token + "="},
      {"two padding characters", token + "=="},
      {"a leading zero in the expiry", "v1.0" + token.substr(3)},
      {"a plus sign before the expiry", "v1.+" + token.substr(3)},
      {"a stray unused bit in the signature's last character", strayLowBit(token)},
      {"no nonce", "v1.1800000000." + token.substr(lastDot + 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(verifyRoomToken("secret", c.token, "app", "room", "alice")) << c.name;
}

TEST(LoopbackVideoShaperTest, DecimatesToTheEncoderRate) {
  LoopbackVideoShaper shaper;
  shaper.configure(0, 0, 24, true);
  int sent = 0;
  // One second of a 60 Hz source, with frames at 0, 16666666, 33333333 ns and so on. At 24 frames
  // per second, two of every five are admitted.
  for (int i = 0; i < 60; ++i) sent += shaper.admit(std::int64_t(i) * 1'000'000'000 / 60) ? 1 : 0;
  EXPECT_EQ(sent, 24);
  // A source slower than the encoder loses nothing.
  shaper.configure(0, 0, 24, true);
  sent = 0;
  // These timestamps begin at 0 again although the first run reached 983 ms; the configure call in
  // between makes the shaper start over, so the first frame is not held back.
  for (int i = 0; i < 15; ++i) sent += shaper.admit(std::int64_t(i) * 1'000'000'000 / 15) ? 1 : 0;
  EXPECT_EQ(sent, 15);
}

TEST(LoopbackVideoShaperTest, CropsToTheEncoderAspectAndFollowsOrientation) {
  LoopbackVideoShaper shaper;
  shaper.configure(640, 360, 0, true);
  EXPECT_EQ(shaper.shape(1280, 720), (VideoShape{640, 360, {0, 0, 1280, 720}}));
  // At 640 wide, 16:9 needs 360 rows, so (480 - 360) / 2 = 60 rows are cut from the top and as
  // many from the bottom.
  EXPECT_EQ(shaper.shape(640, 480), (VideoShape{640, 360, {0, 60, 640, 360}}));
  EXPECT_EQ(shaper.shape(720, 1280), (VideoShape{360, 640, {0, 0, 720, 1280}}));  // adaptive: portrait
  shaper.configure(640, 360, 0, false);
  // Without adaptation the target stays landscape: 720 * 360 / 640 = 405 rows, taken down to the
  // even 404, starting at (1280 - 404) / 2 = 438.
  EXPECT_EQ(shaper.shape(720, 1280), (VideoShape{640, 360, {0, 438, 720, 404}}));
  // A crop 1 pixel wide would be 0.56 pixels high, so there is no shape to return.
  EXPECT_FALSE(shaper.shape(1, 720));
}

}  // namespace
}  // namespace orvina::platform::rtc_loopback
