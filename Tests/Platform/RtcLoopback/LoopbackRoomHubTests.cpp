// The room hub against peers that speak the wire themselves and misbehave: unjoined connections that
// announce huge bodies or never join, and members whose tokens expire.

#include "Platform/Async/ManualClock.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackWire.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "Support/LocalFlood.h"
#include "Support/LoopbackRtcRecorders.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace orvina::platform::rtc_loopback {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvina::testing::eventually;

constexpr const char* kAppId = "hub-test-app";
constexpr const char* kSecret = "hub-test-secret";
constexpr const char* kChannel = "room-1";

// One raw connection to the hub. Reads never block: poll() takes what has arrived.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.non_blocking(true);
  }

  void send(const std::vector<std::uint8_t>& bytes) {
    socket_.non_blocking(false);
    asio::write(socket_, asio::buffer(bytes));
    socket_.non_blocking(true);
  }

  // Takes what has arrived; true when the hub has closed the connection.
  bool poll() {
    std::uint8_t chunk[4096];
    for (;;) {
      boost::system::error_code error;
      const auto count = socket_.read_some(asio::buffer(chunk), error);
      if (error == asio::error::would_block) return closed_;
      if (error) return closed_ = true;
      received_.insert(received_.end(), chunk, chunk + count);
    }
  }

  // The types of the complete messages received so far.
  std::vector<MessageType> types() {
    poll();
    std::vector<MessageType> types;
    for (std::size_t at = 0; at + kHeaderBytes <= received_.size();) {
      const auto length = bodyLength(std::span<const std::uint8_t, kHeaderBytes>(received_.data() + at, kHeaderBytes));
      if (!length || at + kHeaderBytes + *length > received_.size()) break;
      types.push_back(MessageType(received_[at + kHeaderBytes]));
      at += kHeaderBytes + *length;
    }
    return types;
  }

  bool got(MessageType type) {
    const auto all = types();
    return std::find(all.begin(), all.end(), type) != all.end();
  }

  // The first join reply received; none before it.
  std::optional<JoinReply> joinReply() {
    poll();
    for (std::size_t at = 0; at + kHeaderBytes <= received_.size();) {
      const auto length = bodyLength(std::span<const std::uint8_t, kHeaderBytes>(received_.data() + at, kHeaderBytes));
      if (!length || at + kHeaderBytes + *length > received_.size()) break;
      const auto message = parse({received_.data() + at + kHeaderBytes, *length});
      if (message && message->type == MessageType::joinReply) return message->joinReply;
      at += kHeaderBytes + *length;
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::vector<std::uint8_t> received_;
  bool closed_ = false;
};

// A join of `account` with a token good for an hour by `clock`'s wall time.
std::vector<std::uint8_t> joinAt(const ManualClock& clock, const std::string& account) {
  return encodeJoin({kAppId, kChannel, account, mintRoomToken(kSecret, {kAppId, kChannel, account, clock.wallNow() + 3600s}),
                     false, false});
}

// A hub of eight slots, four of them for connections that have not joined, on `clock`.
LoopbackRoomHub::Options smallHub(ManualClock& clock) {
  LoopbackRoomHub::Options made{kAppId, kSecret, 0, &clock, &clock};
  made.maxConnections = 8;
  made.maxUnjoinedConnections = 4;
  return made;
}

// Moves a hub's clock on by a second, but only once the hub has made its check of the second before
// (its expiry loop, the clock's one sleeper, sleeps again): the clock never runs ahead of what the
// hub did and sent, so a peer sees each of the hub's acts at the second it was due. For a nudge of
// eventually().
void tickAfterTheHubsCheck(ManualClock& clock) {
  if (clock.sleeperCount() == 1) clock.advance(1s);
}

std::vector<std::uint8_t> lengthOnly(std::uint32_t length) {
  return {std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16), std::uint8_t(length >> 24)};
}

class LoopbackRoomHubTest : public ::testing::Test {
 protected:
  static LoopbackRoomHub::Options options(ManualClock& clock) {
    LoopbackRoomHub::Options made{kAppId, kSecret, 0, &clock, &clock};
    made.joinTimeout = 10s;
    made.expiredTokenGrace = 30s;
    return made;
  }

  std::vector<std::uint8_t> join(const std::string& account, std::chrono::seconds lifetime = 3600s) {
    return joinWith(account, mintRoomToken(kSecret, {kAppId, kChannel, account, clock_.wallNow() + lifetime}));
  }
  static std::vector<std::uint8_t> joinWith(const std::string& account, const std::string& token) {
    return encodeJoin({kAppId, kChannel, account, token, false, false});
  }

  // Moves the hub's clock a second at a time, in step with its checks, until `condition` holds.
  bool afterTicks(const std::function<bool()>& condition) {
    return eventually(condition, [&] { tickAfterTheHubsCheck(clock_); });
  }

  ManualClock clock_;
  LoopbackRoomHub hub_{options(clock_)};
};

TEST_F(LoopbackRoomHubTest, BeforeJoiningOnlyAJoinSizedMessageIsRead) {
  // A flood of connections that only announce a body: each is closed at once, so none can make the
  // hub set memory aside.
  std::vector<std::unique_ptr<RawPeer>> flood;
  for (int index = 0; index < 50; ++index) {
    flood.push_back(std::make_unique<RawPeer>(hub_.port()));
    flood.back()->send(lengthOnly(index % 2 == 0 ? kMaxBodyBytes : kMaxJoinBodyBytes + 1));
  }
  for (auto& peer : flood) EXPECT_TRUE(eventually([&] { return peer->poll(); }));

  // A real join still gets in, and a joined member may send long messages.
  RawPeer member(hub_.port());
  member.send(join("alice"));
  ASSERT_TRUE(eventually([&] { return member.got(MessageType::joinReply); }));
  std::vector<std::uint8_t> large(200'000, 0x5a);
  member.send(encodeMedia(MessageType::data, {0, 1, 0, 0, 1, 0}, large));
  member.send(encodeMedia(MessageType::data, {0, 2, 0, 0, 1, 0}, large));
  RawPeer witness(hub_.port());
  witness.send(join("bob"));
  ASSERT_TRUE(eventually([&] { return witness.got(MessageType::joinReply); }));
  EXPECT_FALSE(member.poll());
}

TEST_F(LoopbackRoomHubTest, AConnectionThatNeverJoinsIsClosedAfterTheJoinTimeout) {
  RawPeer idle(hub_.port());
  RawPeer member(hub_.port());
  member.send(join("alice"));
  ASSERT_TRUE(eventually([&] { return member.got(MessageType::joinReply); }));
  ASSERT_FALSE(idle.poll());
  ASSERT_TRUE(afterTicks([&] { return idle.poll(); }));
  EXPECT_FALSE(member.poll());
}

TEST_F(LoopbackRoomHubTest, AMemberWhoseTokenExpiredIsClosedAfterTheGracePeriod) {
  RawPeer expiring(hub_.port());
  expiring.send(join("alice", 5s));
  RawPeer staying(hub_.port());
  staying.send(join("bob"));
  ASSERT_TRUE(eventually([&] { return expiring.got(MessageType::userJoined) && staying.got(MessageType::userJoined); }));

  ASSERT_TRUE(afterTicks([&] { return expiring.got(MessageType::tokenExpired); }));
  const auto reportedAt = clock_.wallNow();
  EXPECT_FALSE(expiring.poll()) << "still a member during the grace period";
  ASSERT_TRUE(afterTicks([&] { return expiring.poll(); }));
  EXPECT_GE(clock_.wallNow() - reportedAt, 25s);
  EXPECT_TRUE(eventually([&] { return staying.got(MessageType::userOffline); }));
  EXPECT_FALSE(staying.poll());
}

// A token serves one stay: once its member has left, the same token admits no one, while a fresh
// one for the same account does.
TEST_F(LoopbackRoomHubTest, ATokenAdmitsNoOneOnceItsMemberLeft) {
  const auto token = mintRoomToken(kSecret, {kAppId, kChannel, "alice", clock_.wallNow() + 3600s});
  auto first = std::make_unique<RawPeer>(hub_.port());
  first->send(joinWith("alice", token));
  ASSERT_TRUE(eventually([&] { return first->joinReply().has_value(); }));
  EXPECT_EQ(first->joinReply()->refusal, RefusalReason::none);
  first.reset();
  ASSERT_TRUE(eventually([&] { return hub_.openConnections() == 0; }));

  RawPeer again(hub_.port());
  again.send(joinWith("alice", token));
  ASSERT_TRUE(eventually([&] { return again.joinReply().has_value(); }));
  EXPECT_EQ(again.joinReply()->refusal, RefusalReason::invalidToken);
  RawPeer fresh(hub_.port());
  fresh.send(join("alice"));
  ASSERT_TRUE(eventually([&] { return fresh.joinReply().has_value(); }));
  EXPECT_EQ(fresh.joinReply()->refusal, RefusalReason::none);
}

// A member's mutes name members of its room: a mute of any other uid is ignored, and the mutes of a
// member go when it leaves, so that no peer grows the hub's mute sets beyond its room.
TEST_F(LoopbackRoomHubTest, MutesHoldOnlyMembersOfTheRoom) {
  RawPeer alice(hub_.port());
  alice.send(join("alice"));
  ASSERT_TRUE(eventually([&] { return alice.joinReply().has_value(); }));
  for (std::uint64_t uid = 1'000'000; uid < 1'002'000; ++uid) alice.send(encodeMuteRemote({uid, MediaKind::video, true}));
  auto bob = std::make_unique<RawPeer>(hub_.port());
  bob->send(join("bob"));
  ASSERT_TRUE(eventually([&] { return bob->joinReply().has_value(); }));
  const auto bobUid = bob->joinReply()->uid;
  alice.send(encodeMuteRemote({bobUid, MediaKind::video, true}));
  alice.send(encodeMuteRemote({bobUid, MediaKind::audio, false}));
  EXPECT_TRUE(eventually([&] { return hub_.muteEntries() == 2; })) << hub_.muteEntries();
  bob.reset();
  EXPECT_TRUE(eventually([&] { return hub_.muteEntries() == 0; })) << hub_.muteEntries();
}

// A spent token is remembered until it expires, so it never serves again; past the bound on
// remembered stays a join is refused as such ("rejected"), never by taking a fresh token for a spent
// one, until a spent token expires. A spent token past its expiry is answered as expired.
TEST(LoopbackRoomHubSpentTokenTest, SpentTokensNeverServeAgainAndFreshOnesAreNeverTakenForSpent) {
  ManualClock clock;
  LoopbackRoomHub::Options made{kAppId, kSecret, 0, &clock, &clock};
  made.maxSpentTokens = 1;
  LoopbackRoomHub hub(made);
  const auto joinWith = [&](const std::string& account, const std::string& token) {
    RawPeer peer(hub.port());
    peer.send(encodeJoin({kAppId, kChannel, account, token, false, false}));
    EXPECT_TRUE(eventually([&] { return peer.joinReply().has_value(); }));
    return peer.joinReply() ? peer.joinReply()->refusal : RefusalReason::none;
  };
  const auto tokenFor = [&](const std::string& account, std::chrono::seconds life) {
    return mintRoomToken(kSecret, {kAppId, kChannel, account, clock.wallNow() + life});
  };
  const auto alices = tokenFor("alice", 600s);
  ASSERT_EQ(joinWith("alice", alices), RefusalReason::none);
  ASSERT_TRUE(eventually([&] { return hub.openConnections() == 0; }));
  const struct {
    const char* name;
    std::string account;
    std::string token;
    RefusalReason refusal;
  } steps[] = {
      {"the spent token", "alice", alices, RefusalReason::invalidToken},
      {"a fresh token that lives longer, past the bound", "bob", tokenFor("bob", 3600s), RefusalReason::rejected},
      {"a fresh token that lives shorter, past the bound", "carol", tokenFor("carol", 300s), RefusalReason::rejected},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(joinWith(step.account, step.token), step.refusal) << step.name;
    ASSERT_TRUE(eventually([&] { return hub.openConnections() == 0; })) << step.name;
  }
  clock.advance(601s);
  EXPECT_EQ(joinWith("alice", alices), RefusalReason::tokenExpired) << "the spent token once expired";
  // Once the expired spent token is let go, the bound has room again.
  EXPECT_TRUE(eventually([&] { return joinWith("dave", tokenFor("dave", 300s)) == RefusalReason::none; }));
}

// Idle connections far beyond the cap: those that have said nothing through their grace make room,
// so a member still gets in (the clock stands still: no join timeout helps), and joined members stay.
TEST(LoopbackRoomHubFloodTest, IdleConnectionsMakeRoomForJoins) {
  ManualClock clock;
  LoopbackRoomHub::Options made{kAppId, kSecret, 0, &clock, &clock};
  made.maxConnections = 8;
  made.maxUnjoinedConnections = 4;
  LoopbackRoomHub hub(made);
  const auto join = [&](const std::string& account) {
    return encodeJoin({kAppId, kChannel, account, mintRoomToken(kSecret, {kAppId, kChannel, account, clock.wallNow() + 3600s}),
                       false, false});
  };
  RawPeer early(hub.port());
  early.send(join("early"));
  ASSERT_TRUE(eventually([&] { return early.got(MessageType::joinReply); }));

  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int index = 0; index < 40; ++index) idle.push_back(std::make_unique<RawPeer>(hub.port()));
  for (int index = 0; index < 5; ++index) {
    RawPeer late(hub.port());
    late.send(join("late-" + std::to_string(index)));
    EXPECT_TRUE(eventually([&] { return late.got(MessageType::joinReply); })) << index;
  }
  EXPECT_FALSE(early.poll()) << "a member keeps its connection";
  EXPECT_LE(hub.openConnections(), 8u);
}

// Idle connections that a local process reopens as soon as the hub closes them, and peers whose join
// comes a moment after their connection, as an engine's may on a busy machine: each join gets its
// reply (the clock standing still: no time limit helps), since a new connection is given time to
// speak before it can be closed to make room.
TEST(LoopbackRoomHubFloodTest, JoinsAreAnsweredWhileIdleConnectionsAreReopened) {
  ManualClock clock;
  LoopbackRoomHub hub(smallHub(clock));
  testing::IdleFlood flood({hub.port()}, 20);
  ASSERT_TRUE(eventually([&] { return flood.reopened() > 20; }));
  for (int index = 0; index < 5; ++index) {
    const std::string account = "member-" + std::to_string(index);
    RawPeer member(hub.port());
    std::this_thread::sleep_for(20ms);  // the join's delay is the peer's, not a wait for the hub
    member.send(joinAt(clock, account));
    EXPECT_TRUE(eventually([&] { return member.got(MessageType::joinReply) || member.poll(); }));
    EXPECT_TRUE(member.got(MessageType::joinReply)) << index;
  }
}

// Held joins (the "join never completes" switch, which anyone may throw) that all present one
// token: it vouches for one of them only, and not at all once expired, so the others make room as
// any unjoined connection does, and a member gets in as soon as joins are no longer held, the
// clock standing still.
TEST(LoopbackRoomHubFloodTest, OneTokenOnManyHeldJoinsKeepsNoMemberOut) {
  const struct {
    const char* name;
    std::chrono::seconds lifetime;
  } rows[] = {{"a good token", 3600s}, {"an expired token", -60s}};
  for (const auto& row : rows) {
    ManualClock clock;
    auto made = smallHub(clock);
    std::atomic<bool> holding{true};
    made.holdJoins = [&] { return holding.load(); };
    LoopbackRoomHub hub(made);
    const auto token = mintRoomToken(kSecret, {kAppId, kChannel, "held", clock.wallNow() + row.lifetime});
    std::vector<std::unique_ptr<RawPeer>> held;
    for (std::uint64_t index = 1; index <= 12; ++index) {
      held.push_back(std::make_unique<RawPeer>(hub.port()));
      held.back()->send(encodeJoin({kAppId, kChannel, "held", token, false, false}));
      ASSERT_TRUE(eventually([&] { return hub.heldJoins() == index || held.back()->poll(); })) << row.name << " " << index;
    }
    holding = false;
    RawPeer member(hub.port());
    member.send(joinAt(clock, "member"));
    EXPECT_TRUE(eventually([&] { return member.got(MessageType::joinReply); })) << row.name;
    EXPECT_LE(hub.openConnections(), 8u) << row.name;
  }
}

// A held join whose token is good keeps its connection no longer than the held-join limit.
TEST(LoopbackRoomHubFloodTest, AHeldJoinEndsAtItsLimitWhateverItsToken) {
  ManualClock clock;
  LoopbackRoomHub::Options made{kAppId, kSecret, 0, &clock, &clock};
  made.joinTimeout = 5s;
  made.heldJoinLimit = 30s;
  made.holdJoins = [] { return true; };
  LoopbackRoomHub hub(made);
  RawPeer held(hub.port());
  held.send(joinAt(clock, "held"));
  ASSERT_TRUE(eventually([&] { return hub.heldJoins() == 1; }));
  const auto heldFrom = clock.now();
  ASSERT_TRUE(eventually([&] { return held.poll(); }, [&] { clock.advance(1s); }, 20s));
  EXPECT_GE(clock.now() - heldFrom, 30s);
}

// With joins held, each peer that gives up gives its slot back, and a held join whose token is no
// good holds its slot no longer than any connection that never joins.
TEST(LoopbackRoomHubFloodTest, HeldJoinsEndWithTheirPeerOrTheirBadTokensJoinTimeout) {
  ManualClock clock;
  LoopbackRoomHub::Options made{kAppId, kSecret, 0, &clock, &clock};
  made.maxConnections = 2;
  made.joinTimeout = 5s;
  std::atomic<bool> holding{true};
  made.holdJoins = [&] { return holding.load(); };
  LoopbackRoomHub hub(made);
  const auto join = [&](const std::string& account) {
    return encodeJoin({kAppId, kChannel, account, mintRoomToken(kSecret, {kAppId, kChannel, account, clock.wallNow() + 3600s}),
                       false, false});
  };
  for (std::uint64_t index = 1; index <= 6; ++index) {
    RawPeer givingUp(hub.port());
    givingUp.send(join("held-" + std::to_string(index)));
    ASSERT_TRUE(eventually([&] { return hub.heldJoins() == index; })) << index;
  }
  EXPECT_TRUE(eventually([&] { return hub.openConnections() == 0; }));

  RawPeer staying(hub.port());
  staying.send(encodeJoin({kAppId, kChannel, "bogus", "v1.1.not-a-token", false, false}));
  ASSERT_TRUE(eventually([&] { return hub.heldJoins() == 7; }));
  EXPECT_TRUE(eventually([&] { return staying.poll(); }, [&] { clock.advance(1s); }));
  holding = false;
  RawPeer member(hub.port());
  member.send(join("member"));
  EXPECT_TRUE(eventually([&] { return member.got(MessageType::joinReply); }));
}

TEST(LoopbackRoomHubWaitTest, AJoinWaitsForItsAwaitedAccountOrTheLimit) {
  ManualClock clock;
  LoopbackRoomHub::Options made{kAppId, kSecret, 0, &clock, &clock};
  made.awaitLimit = 5s;
  made.awaitedAccount = [](const std::string&, const std::string& account) {
    return account.starts_with("user") ? std::string("bot") : std::string();
  };
  LoopbackRoomHub hub(made);
  const auto join = [&](const std::string& account) {
    return encodeJoin({kAppId, kChannel, account, mintRoomToken(kSecret, {kAppId, kChannel, account, clock.wallNow() + 3600s}),
                       false, false});
  };

  // Alone, the user is admitted only once the limit has passed. The clock moves once the hub holds
  // the join: until its join has been read, a connection is closed at the join timeout.
  const auto waitedFrom = clock.now();
  RawPeer early(hub.port());
  early.send(join("user"));
  ASSERT_TRUE(eventually([&] { return hub.waitingJoins() == 1; }));
  ASSERT_TRUE(eventually([&] { return early.got(MessageType::joinReply); }, [&] { tickAfterTheHubsCheck(clock); }));
  EXPECT_GE(clock.now() - waitedFrom, 5s);

  // With its bot arriving, the next user, already waiting, is admitted then, the clock standing
  // still, and finds the bot already in the room.
  RawPeer user(hub.port());
  user.send(join("user-2"));
  ASSERT_TRUE(eventually([&] { return hub.waitingJoins() == 1; }));
  RawPeer bot(hub.port());
  bot.send(join("bot"));
  ASSERT_TRUE(eventually([&] { return user.got(MessageType::joinReply) && bot.got(MessageType::joinReply); }));
  EXPECT_TRUE(eventually([&] { return user.got(MessageType::userJoined); }));
}

}  // namespace
}  // namespace orvina::platform::rtc_loopback
