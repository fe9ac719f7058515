// Quality levels and frame interpolation of the connection manager over recording fakes; the media
// service is the real one, whose platform offers no frame interpolation here.

#include "ConnectionHarness.h"

#include "Platform/Async/ManualClock.h"
#include "QuvaSDK/Stream/RoomController.h"
#include "Support/FakeRtcManager.h"

namespace quva {
namespace {

using testing::ConnectionFixture;
using testing::expectError;
using testing::videoFormat;
using Strings = std::vector<std::string>;
using Level = RealtimeQualityLevel;

// Its message differs from the connect's "Realtime connection was cancelled", so a test can tell
// that the caller's own error came through unchanged.
QuvaError staleError() { return QuvaError(QuvaErrorCode::cancelled, "Realtime operation was cancelled"); }

class ConnectionQualityTest : public ConnectionFixture {
 protected:
  // The lambda is the caller's check, which the manager runs during the operation. It reads stale_
  // when it is called, so a test sets the flag beforehand and the check ends the operation by
  // throwing.
  std::shared_ptr<orvina::testing::Outcome<void>> apply(Level level, bool downlink) {
    return start(manager_->applyQualityLevel(level, downlink, "task-1", [this] {
      if (stale_) throw staleError();
    }));
  }
  // Asks the manager for the size, so the tests of the switching steps hold no scaling numbers of
  // their own.
  RealtimeSize target(const RealtimeVideoFormat& baseline, Level level, bool interpolation = false) {
    const auto format = manager_->resolveTargetVideoFormat(baseline, level, interpolation);
    return {double(format.width), double(format.height)};
  }
  Strings recordTexts() {
    Strings texts;
    for (const auto& record : logs_.sink->records()) texts.push_back(record.text);
    return texts;
  }
  // The whole text of a successful level's record: the title is the same for both directions, and
  // `line` names the direction, level and size.
  static std::string appliedRecord(const std::string& line) {
    return "[Quva][Realtime] 自动调档 (Adaptive Quality)\n[Quva][Realtime] └─ " + line;
  }

  bool stale_ = false;
};

TEST_F(ConnectionQualityTest, UplinkLevelsConfigureTheEncoder) {
  struct Row {
    std::string name;
    RealtimeVideoFormat baseline;
    Level level;
    std::string configured;
    std::string record;
  };
  // For 1920x1080 an exact 0.75 would be 1440x810; the expected 1408x792 lies just below it and is
  // still 16:9. The rate is only ever lowered: 30 becomes 24 at l3, while 20 stays 20.
  const std::vector<Row> rows = {
      {"1920x1080 at l3 scales 0.75", videoFormat(1920, 1080, 30), Level::l3, "configure:1408x792@24",
       "Uplink: L3, 1408 × 792"},
      {"a 20 fps baseline stays 20", videoFormat(1920, 1080, 20), Level::l3, "configure:1408x792@20",
       "Uplink: L3, 1408 × 792"},
      // 240/360 = 0.667 beats l5's 0.5: 384x216 rather than 320x180.
      {"640x360 at l5 keeps a 240 short side's scale", videoFormat(640, 360, 30), Level::l5, "configure:384x216@16",
       "Uplink: L5, 384 × 216"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_->clear();
    logs_.sink->clear();
    // Gives the row its own baseline and puts both directions back to l2. Without a prepared
    // baseline, applying a level does nothing.
    stream_->quality->prepare(row.baseline, Level::l2, Level::l2);
    apply(row.level, false)->rethrow();
    // The level is completed only after the encoder took the new format. At l3 the second entry is
    // "complete:up:L3:ok".
    EXPECT_EQ(calls(), (Strings{row.configured, "complete:up:L" + std::to_string(rawValue(row.level)) + ":ok"}));
    EXPECT_EQ(recordTexts(), Strings{appliedRecord(row.record)});
  }
}

TEST_F(ConnectionQualityTest, DownlinkLevelAgreesTheTargetSizeThenSwitchesThePipeline) {
  const auto baseline = videoFormat(1920, 1080);
  stream_->quality->prepare(baseline, Level::l2, Level::l2);
  // Connects at the l2 size, so that moving to l4 is a real change of size; an unchanged size
  // would skip the first two steps expected below.
  connected(baseline, target(baseline, Level::l2));
  const auto size = target(baseline, Level::l4);
  const auto text = testing::sizeText(size.width, size.height);

  apply(Level::l4, true)->rethrow();
  // The size is agreed with the service before the local pipeline switches to it, and the level
  // counts as done only after both.
  EXPECT_EQ(calls(), (Strings{"changeTargetSize:task-1:" + text, "interpolation:off:" + text, "complete:down:L4:ok"}));
  EXPECT_EQ(value(manager_->currentTargetSize()), size);
  EXPECT_EQ(render_->registeredTrack->videoFormat()->width, std::int64_t(size.width));
  EXPECT_EQ(render_->registeredTrack->videoFormat()->height, std::int64_t(size.height));
  // The log text has its own form of the size, whole numbers around a "×", so sizeText cannot be
  // reused for it.
  const auto textWithCross = std::to_string(std::int64_t(size.width)) + " × " + std::to_string(std::int64_t(size.height));
  EXPECT_EQ(recordTexts(), Strings{appliedRecord("Downlink: L4, " + textWithCross)});

  // The same size again: nothing is sent and the pipeline is left alone; the level still succeeds.
  log_->clear();
  logs_.sink->clear();
  apply(Level::l4, true)->rethrow();
  EXPECT_EQ(calls(), Strings{"complete:down:L4:ok"});
  EXPECT_EQ(recordTexts(), Strings{appliedRecord("Downlink: L4, " + textWithCross)});
}

TEST_F(ConnectionQualityTest, FailuresCompleteTheLevelAsFailedOnlyWhileCurrent) {
  struct Row {
    std::string name;
    bool downlink;
    std::function<void()> script;
    bool stale;
    QuvaErrorCode code;
    std::string message;
    Strings calls;
  };
  // The stale row expects no call at all, not even a failed completion, so an outdated caller
  // cannot mark the level. The refused encoder still logs its configure attempt. The interpolation
  // row fails before changeTargetSize, so the service never hears of a size that cannot be shown.
  const std::vector<Row> rows = {
      {"stale before anything", false, [] {}, true, QuvaErrorCode::cancelled, "Realtime operation was cancelled", {}},
      {"encoder refuses", false,
       [this] { stream_->encoding->failure = QuvaError(QuvaErrorCode::rtcError, "Encoder refused"); }, false,
       QuvaErrorCode::rtcError, "Encoder refused", {"configure:1408x792@24", "complete:up:L3:failed"}},
      {"interpolation wanted", true, [this] { render_->interpolation = true; }, false,
       QuvaErrorCode::frameInterpolationUnsupported, "Frame interpolation is unavailable for the target size",
       {"complete:down:L3:failed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share these fakes, so each starts with a willing encoder and no interpolation
    // wanted, and then its script adds the one condition under test.
    stream_->encoding->failure.reset();
    render_->interpolation = false;
    stream_->quality->prepare(videoFormat(1920, 1080), Level::l2, Level::l2);
    row.script();
    stale_ = row.stale;
    log_->clear();
    logs_.sink->clear();
    // Completing the level as failed does not swallow the error: the caller still receives it with
    // its code and message.
    expectError(*apply(Level::l3, row.downlink), row.code, row.message);
    EXPECT_EQ(calls(), row.calls);
    if (row.stale) {
      EXPECT_TRUE(recordTexts().empty());
    } else {
      // The error's log text: its message, then its code.
      EXPECT_EQ(recordTexts(), Strings{"[Quva][Realtime] 自动调档失败 (Adaptive Quality Failed)\n[Quva][Realtime] └─ " +
                                       row.message + "（" + std::string(rawValue(row.code)) + "）"});
    }
  }
}

TEST_F(ConnectionQualityTest, UnpreparedQualityChangesNothing) {
  // With no baseline prepared, both directions return without an error and without a completion.
  apply(Level::l5, false)->rethrow();
  apply(Level::l5, true)->rethrow();
  manager_->completeInitialQuality();
  EXPECT_TRUE(calls().empty());

  // Different levels for the two directions, so that a mix-up of uplink and downlink would show in
  // the calls.
  stream_->quality->prepare(videoFormat(1920, 1080), Level::l2, Level::l3);
  manager_->completeInitialQuality();
  EXPECT_EQ(calls(), (Strings{"complete:up:L2:ok", "complete:down:L3:ok"}));
}

TEST_F(ConnectionQualityTest, DownlinkNeedsAJoinedRoom) {
  orvina::platform::ManualClock clock;
  auto rtc = std::make_shared<testing::FakeRtcManager>(io_.get_executor(), clock, clock);
  // Puts a real room controller, which has joined nothing, in place of the fake room. The refusal
  // therefore comes from the controller's own state.
  stream_->useRoom(RoomController::make(rtc, io_.get_executor(), nullptr, clock, RoomHeartbeatSleeper::live(clock)));
  stream_->quality->prepare(videoFormat(1920, 1080), Level::l2, Level::l2);
  expectError(*apply(Level::l3, true), QuvaErrorCode::rtcError, "RTC room is not joined");
  // The level is completed as failed and no "interpolation" entry appears: the pipeline is left
  // alone when the service could not be told the size.
  EXPECT_EQ(calls(), Strings{"complete:down:L3:failed"});
  EXPECT_TRUE(rtc->enqueuedMessages().empty());
}

TEST_F(ConnectionQualityTest, TargetFormatIs24FpsWithoutBitratesAtEveryLevel) {
  const auto baseline = videoFormat(1920, 1080);
  // Larger than any real format, so the first level passes the comparisons. Later levels are held
  // against the one before, which relies on the list running from the best level to the lowest;
  // equal sizes are allowed.
  RealtimeSize previous{1e9, 1e9};
  for (const auto level : kAllRealtimeQualityLevels) {
    SCOPED_TRACE(rawValue(level));
    const auto format = manager_->resolveTargetVideoFormat(baseline, level, false);
    EXPECT_EQ(format.fps, 24);
    EXPECT_FALSE(format.minimumBitrate);
    EXPECT_FALSE(format.maximumBitrate);
    EXPECT_EQ(format.encoderPreference, baseline.encoderPreference);
    EXPECT_LE(format.width, previous.width);
    EXPECT_LE(double(format.width) * double(format.height), previous.width * previous.height);
    previous = {double(format.width), double(format.height)};
  }
  // One pixel wider than the baseline above: such a size is refused with an exception, not rounded
  // to a usable one.
  EXPECT_THROW(manager_->resolveTargetVideoFormat(videoFormat(1921, 1080), Level::l1, false), QuvaError);
}

TEST_F(ConnectionQualityTest, InterpolationSwitch) {
  const auto format = videoFormat(1920, 1080);
  connected(format, target(format, Level::l2));

  // Without a media format only the pipeline is switched, with no size.
  start(manager_->setFrameInterpolationEnabled(false, std::nullopt, std::string("task-1"), [] {}))->rethrow();
  // The "-" means no size was given, and with no size there is nothing to agree with the service.
  EXPECT_EQ(calls(), Strings{"interpolation:off:-"});

  // Switching on is refused for the size it would need, before anything is sent or changed.
  log_->clear();
  // The size for interpolation is capped at 900000 pixels; 1280x720, for example, has 921600 and
  // would be too large.
  const auto capped = target(format, Level::l2, true);
  EXPECT_LE(capped.width * capped.height, 900000);
  expectError(*start(manager_->setFrameInterpolationEnabled(true, format, std::string("task-1"), [] {})),
              QuvaErrorCode::frameInterpolationUnsupported,
              "Frame interpolation is unavailable for " + std::to_string(std::int64_t(capped.width)) + " × " +
                  std::to_string(std::int64_t(capped.height)) + " video");
  EXPECT_TRUE(calls().empty());
  // Still the uncapped l2 size from the connect: the capped size was only tried, never stored.
  EXPECT_EQ(value(manager_->currentTargetSize()), target(format, Level::l2));

  // Off with a new format: the service gets the new size first, then the pipeline.
  const auto portrait = videoFormat(1080, 1920);
  // Quality was never prepared here, yet the l2 size is the one expected: l2 serves as the level
  // when none is set.
  const auto size = target(portrait, Level::l2);
  const auto text = testing::sizeText(size.width, size.height);
  start(manager_->setFrameInterpolationEnabled(false, portrait, std::string("task-1"), [] {}))->rethrow();
  EXPECT_EQ(calls(), (Strings{"changeTargetSize:task-1:" + text, "interpolation:off:" + text}));
  EXPECT_EQ(value(manager_->currentTargetSize()), size);

  // A stale switch fails with the caller's error and changes nothing.
  log_->clear();
  expectError(*start(manager_->setFrameInterpolationEnabled(false, format, std::string("task-1"),
                                                            [] { throw staleError(); })),
              QuvaErrorCode::cancelled, "Realtime operation was cancelled");
  EXPECT_TRUE(calls().empty());
}

TEST_F(ConnectionQualityTest, ReconcileFallsBackToTheBaseSizeAndReports) {
  // Without a media format there is no size to fall back to, so the result is empty and the
  // pipeline is not touched.
  EXPECT_EQ(value(manager_->reconcileFrameInterpolation(std::nullopt)), std::nullopt);
  EXPECT_TRUE(calls().empty());

  const auto format = videoFormat(1920, 1080);
  const auto base = target(format, Level::l2);
  // Interpolation is not wanted at this point, so falling back to the base size is the normal
  // outcome and nothing is logged.
  EXPECT_EQ(value(manager_->reconcileFrameInterpolation(format)), base);
  EXPECT_EQ(calls(), Strings{"interpolation:off:" + testing::sizeText(base.width, base.height)});
  EXPECT_TRUE(recordTexts().empty());

  struct Row {
    std::string name;
    QuvaEnvironment environment;
    std::string code, message;
  };
  const std::vector<Row> rows = {{"Chinese", QuvaEnvironment::china, "错误码：", "信息："},
                                 {"English", QuvaEnvironment::global, "Error Code: ", "Message: "}};
  // The error names the capped size, as that is the one interpolation was tried for, while the
  // returned size and the pipeline use the uncapped base.
  const auto capped = target(format, Level::l2, true);
  const std::string unavailable = "Frame interpolation is unavailable for " +
                                  std::to_string(std::int64_t(capped.width)) + " × " +
                                  std::to_string(std::int64_t(capped.height)) + " video";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.use(row.environment, QuvaLoggerOption::business);
    logs_.sink->clear();
    log_->clear();
    render_->interpolation = true;
    // The unsupported interpolation is reported in the log instead of thrown, so the caller still
    // gets a size to go on with. No changeTargetSize follows: this call switches only the local
    // pipeline.
    EXPECT_EQ(value(manager_->reconcileFrameInterpolation(format)), base);
    EXPECT_EQ(calls(), Strings{"interpolation:off:" + testing::sizeText(base.width, base.height)});
    EXPECT_EQ(recordTexts(), Strings{"[Quva][Realtime] 实时服务错误 (Realtime Service Error)\n[Quva][Realtime] ├─ " +
                                     row.code + "FRAME_INTERPOLATION_UNSUPPORTED\n[Quva][Realtime] └─ " + row.message +
                                     unavailable});
  }
}

}  // namespace
}  // namespace quva
