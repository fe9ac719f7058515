// The public realtime manager made by a client against the real quva-emulator program
// (RealtimeManagerEmulatorFixture.h): a generation with a condition change and one close, and a
// heartbeat failure.

#include "QuvaSDK/Realtime/RealtimeManagerEmulatorFixture.h"

namespace quva {
namespace {

using namespace std::chrono_literals;
using State = RealtimeConnectionState;
using testing::RealtimeManagerEmulatorTest;

TEST_F(RealtimeManagerEmulatorTest, StartGeneratesChangesTheConditionAndDisconnectsWithOneClose) {
  const RealtimeState generating = startGenerating();
  ASSERT_EQ(generating.connectionState, State::generating);
  ASSERT_TRUE(eventually([&] { return remoteFrames() > 0; }));

  // A new reference while generating: the running task gets the new condition and keeps its id.
  await(manager_->startGeneration(RealtimeContext("a portrait in ink", "reference-2.png")));
  EXPECT_EQ(await(manager_->currentState()), generating);
  EXPECT_TRUE(takeStates().empty());
  // The bot's record is read over HTTPS: at most twice a second, not on every poll.
  auto lastRead = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    if (std::chrono::steady_clock::now() - lastRead < 500ms) return false;
    lastRead = std::chrono::steady_clock::now();
    const auto events = botEvents(*generating.sessionID);
    return std::find(events.begin(), events.end(), "change_condition") != events.end();
  }));
  const auto events = botEvents(*generating.sessionID);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "change_condition"}));
  const std::size_t framesBefore = remoteFrames();
  ASSERT_TRUE(eventually([&] { return remoteFrames() > framesBefore; }));

  await(manager_->disconnect());
  EXPECT_EQ(takeStates(), (std::vector<RealtimeState>{{State::disconnecting, generating.sessionID, {}, {}},
                                                      {State::ready, generating.sessionID, {}, RealtimeReason::normal()}}));
  EXPECT_EQ(transport_->deletes(), 1);

  await(manager_->close());
  EXPECT_EQ(await(manager_->currentState()).connectionState, State::idle);
  EXPECT_EQ(transport_->deletes(), 1);
}

TEST_F(RealtimeManagerEmulatorTest, AnInactiveHeartbeatEndsTheConnectionWithAFailure) {
  const RealtimeState generating = startGenerating();
  ASSERT_EQ(generating.connectionState, State::generating);
  setSwitch("heartbeat-inactive", true);

  // The session heartbeat runs every 10 s.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard guard(mutex_);
        return !states_.empty() && states_.back().connectionState == State::ready;
      },
      60s));
  const RealtimeState ended = await(manager_->currentState());
  ASSERT_TRUE(ended.reason && ended.reason->error()) << "no failure reason";
  EXPECT_EQ(ended.sessionID, generating.sessionID);
}

}  // namespace
}  // namespace quva
