/*
 * Feeds raw engine callbacks to the bridge and compares the room events it emits, then checks how
 * engine errors and negative engine statuses surface. Each table row gets its own bridge whose
 * listener appends to a local list, so a row is judged only on what its one callback produced.
 * Engine errors take another path: they reach the process-wide log sink and raise no room event,
 * so that test must install the sink and enable the logger before the call. Status codes pass
 * through a plain function that either returns them or throws.
 */
#include "QuvaSDK/Foundation/RTC/RtcRoomEventBridge.h"

#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/RTC/RtcResultCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quva {
namespace {

using Bridge = RtcRoomEventBridge;
using Events = std::vector<Bridge::Event>;

TEST(RtcRoomEventBridgeTest, MapsEngineCallbacksToRoomEvents) {
  // The seven numbers all differ, so a field copied into the wrong slot of the expected record
  // shows up as a mismatch.
  const RtcLocalVideoStats local{.captureFrameRate = 30, .encoderOutputFrameRate = 25, .sentFrameRate = 24,
                                 .sentBitrate = 800, .encodedFrameWidth = 640, .encodedFrameHeight = 360,
                                 .txPacketLossRate = 1,
                                 .qualityAdaptIndication = RtcQualityAdaptIndication::downBandwidth};
  const RtcRemoteVideoStats remote{.uid = 42, .width = 720, .height = 1280, .decoderOutputFrameRate = 24,
                                   .rendererOutputFrameRate = 24, .receivedBitrate = 900, .packetLossRate = 0,
                                   .e2eDelay = 150};
  // Expected list for rows that should yield exactly one publication change for user 42.
  const auto published = [](bool value) { return Events{Bridge::Publication{42, value}}; };
  struct Case {
    const char* name;
    std::function<void(Bridge&)> callback;
    Events expected;
  };
  // The state-bit rows pin a mask: 0x110 counts as publishing, 0x1111 still does because the extra
  // 0x1 and 0x1000 are ignored, 0x112 does not because 0x2 is set, and 0x10 does not because 0x100
  // is missing. Rows with an empty list matter as much as the others: a frozen remote video, a
  // reconnecting channel or an empty account must leave the listener uncalled.
  const Case cases[] = {
      {"local join", [](Bridge& b) { b.onJoinChannelSuccess("room", 9, 120); }, {Bridge::Joined{9}}},
      {"user info", [](Bridge& b) { b.onUserInfoUpdated(42, {42, "bot"}); }, {Bridge::Account{42, "bot"}}},
      {"user info without account", [](Bridge& b) { b.onUserInfoUpdated(42, {42, ""}); }, {}},
      {"user joined", [](Bridge& b) { b.onUserJoined(42, 5); }, {Bridge::UserJoined{42}}},
      {"user offline", [](Bridge& b) { b.onUserOffline(42, RtcUserOfflineReason::dropped); }, published(false)},
      {"video muted", [](Bridge& b) { b.onUserMuteVideo(true, 42); }, published(false)},
      {"video unmuted", [](Bridge& b) { b.onUserMuteVideo(false, 42); }, published(true)},
      {"video enabled", [](Bridge& b) { b.onUserEnableVideo(true, 42); }, published(true)},
      {"local video disabled", [](Bridge& b) { b.onUserEnableLocalVideo(false, 42); }, published(false)},
      {"state bits publishing", [](Bridge& b) { b.onRemoteUserStateChanged(42, 0x110); }, published(true)},
      {"state bits publishing with others", [](Bridge& b) { b.onRemoteUserStateChanged(42, 0x1111); }, published(true)},
      {"state bits muted", [](Bridge& b) { b.onRemoteUserStateChanged(42, 0x112); }, published(false)},
      {"state bits local video off", [](Bridge& b) { b.onRemoteUserStateChanged(42, 0x10); }, published(false)},
      {"remote video starting",
       [](Bridge& b) { b.onRemoteVideoStateChanged(42, RtcRemoteVideoState::starting, RtcRemoteVideoStateReason(0), 0); },
       published(true)},
      {"remote video decoding",
       [](Bridge& b) { b.onRemoteVideoStateChanged(42, RtcRemoteVideoState::decoding, RtcRemoteVideoStateReason(6), 0); },
       published(true)},
      {"remote video stopped, remote muted",
       [](Bridge& b) { b.onRemoteVideoStateChanged(42, RtcRemoteVideoState::stopped, RtcRemoteVideoStateReason(5), 0); },
       published(false)},
      {"remote video stopped, remote offline",
       [](Bridge& b) { b.onRemoteVideoStateChanged(42, RtcRemoteVideoState::stopped, RtcRemoteVideoStateReason(7), 0); },
       published(false)},
      {"remote video frozen, congestion",
       [](Bridge& b) { b.onRemoteVideoStateChanged(42, RtcRemoteVideoState::frozen, RtcRemoteVideoStateReason(1), 0); },
       {}},
      {"connection failed",
       [](Bridge& b) { b.onConnectionStateChanged(RtcConnectionState::failed, 8); },
       {Bridge::Failure{"Agora connection failed: 8"}}},
      {"connection reconnecting", [](Bridge& b) { b.onConnectionStateChanged(RtcConnectionState::reconnecting, 8); }, {}},
      {"token expired", [](Bridge& b) { b.onRequestToken(); }, {Bridge::Failure{"Agora RTC token expired"}}},
      {"engine error", [](Bridge& b) { b.onError(110); }, {}},
      {"local quality",
       [](Bridge& b) { b.onNetworkQuality(0, RtcNetworkQuality(9), RtcNetworkQuality::good); },
       {Bridge::Quality{RtcQualityLevel::unknown, RtcQualityLevel::good}}},
      {"remote user's quality",
       [](Bridge& b) { b.onNetworkQuality(42, RtcNetworkQuality::good, RtcNetworkQuality::good); },
       {}},
      {"local statistics of any source",
       [&](Bridge& b) { b.onLocalVideoStats(local, RtcVideoSourceType::screen); },
       {Bridge::LocalStats{{640, 360, 30, 25, 24, 800, 1}, RtcQualityAdaptIndication::downBandwidth, 640, 360, 25}}},
      {"remote statistics",
       [&](Bridge& b) { b.onRemoteVideoStats(remote); },
       {Bridge::RemoteStats{42, {"", 720, 1280, 24, 24, 900, 0, 150}}}},
  };
  for (const auto& c : cases) {
    Events received;
    // The listener runs inside the callback, which is why the list can be compared straight after
    // it without pumping an executor.
    Bridge bridge([&](Bridge::Event event) { received.push_back(std::move(event)); });
    c.callback(bridge);
    // Comparing whole lists also catches duplicate or surplus events, not just a wrong first one.
    EXPECT_EQ(received, c.expected) << c.name;
  }
}

TEST(RtcRoomEventBridgeTest, EngineErrorIsLoggedAsABusinessError) {
  // Sink and logger option are process-wide, so both have to be in place before onError runs, and
  // both are put back afterwards for the tests that follow.
  auto sink = std::make_shared<orvina::platform::CapturingLogSink>();
  orvina::platform::setProcessLogSink(sink);
  QuvaLoggerState::shared().update(QuvaLoggerOption::business, QuvaEnvironment::global);
  // An engine error alone does not end the room: any event emitted here fails the test.
  Bridge bridge([](Bridge::Event) { FAIL() << "no event expected"; });
  bridge.onError(-17);
  // The records are copied before the global state is reset, and the reset comes before the
  // assertions, because a failing ASSERT returns at once and would otherwise leave the sink
  // installed.
  const auto records = sink->records();
  QuvaLoggerState::shared().update({}, QuvaEnvironment::china);
  orvina::platform::setProcessLogSink(nullptr);

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, orvina::platform::LogType::error);
  // The prefix is repeated on both lines of the record, and the raw code -17 is kept as the detail
  // line.
  EXPECT_EQ(records[0].text, "[Quva][RTC] 声网 RTC 错误 (Agora RTC Error)\n[Quva][RTC] └─ -17");
}

// Zero and positive results are returned unchanged, since a call such as createCustomAudioTrack
// uses a positive result as its value; only the negative one throws.
TEST(RtcResultCheckTest, NegativeStatusesBecomeRtcErrorsWithTheOperationText) {
  EXPECT_EQ(checkResult(0, "joinChannelEx"), 0);
  EXPECT_EQ(checkResult(3, "createCustomAudioTrack"), 3);
  try {
    checkResult(-17, "joinChannelEx");
    // Reached only if nothing was thrown; without it a silent return of -17 would pass.
    FAIL() << "expected a failure";
  } catch (const QuvaError& error) {
    EXPECT_EQ(error, QuvaError(QuvaErrorCode::rtcError, "joinChannelEx failed: -17"));
  }
}

}  // namespace
}  // namespace quva
