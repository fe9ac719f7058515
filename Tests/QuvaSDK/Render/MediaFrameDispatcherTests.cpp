/*
 * Checks how a RealtimeMediaFrameDispatcher turns offered video and audio into listener calls,
 * which frames it refuses, and when it marks one as discontinuous. A test takes a stream id from
 * setStream(), registers a listener and dispatches frames under that id; accepted frames wait in a
 * bounded queue until the test polls the io_context given as the executor, so pending counts can
 * be checked in between. The two tables on timelines reuse one dispatcher from row to row, so a
 * row's result depends on the rows before it and their order must be kept.
 */
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"
#include "QuvaSDK/Render/RealtimeMediaFrameDispatcher.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using orvina::platform::PixelBuffer;

RealtimeVideoFrame videoAt(std::int64_t timeMs, std::int32_t width = 16) {
  return RealtimeVideoFrame(quva::testing::nv12Picture(width, 8), MediaTime(timeMs, 1000), MediaTime::invalid());
}

// The buffer holds two bytes per sample and channel, so it fits the declared format: 480 mono
// samples make 960 bytes, 10 ms at 48000. A frame whose data is too short has to be built by hand.
RtcRemoteAudioFrame audioAt(std::int64_t renderTimeMs, int channels = 1, int samples = 480, int rate = 48000) {
  return RtcRemoteAudioFrame{ByteBuffer(std::vector<std::uint8_t>(std::size_t(samples * channels * 2), 3)), rate,
                             channels, samples, renderTimeMs};
}

class MediaFrameDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    streamID_ = *dispatcher_->setStream(true);
    dispatcher_->setListener(recorder());
  }

  // Every call makes a new listener that appends to the same received_, so a test can register a
  // fresh one and still see its frames.
  RealtimeMediaFrameDispatcher::Listener recorder() {
    return [this](const RealtimeMediaFrame& frame) { received_.push_back(frame); };
  }
  void deliver() { orvina::testing::runUntilIdle(io_); }
  std::vector<bool> flags() const {
    std::vector<bool> result;
    for (const auto& frame : received_) result.push_back(frame.isDiscontinuous);
    return result;
  }

  boost::asio::io_context io_;
  std::shared_ptr<RealtimeMediaFrameDispatcher> dispatcher_ = std::make_shared<RealtimeMediaFrameDispatcher>(
      RealtimeMediaFrameDispatcher::kDefaultMaximumPendingFrames,
      RealtimeMediaFrameDispatcher::kDefaultMaximumPendingBytes, io_.get_executor());
  orvina::text::SharedText streamID_;
  std::vector<RealtimeMediaFrame> received_;
};

TEST_F(MediaFrameDispatcherTest, FlagsTheVideoFramesWhereTheTimelineBreaks) {
  struct Step {
    const char* name;
    std::function<void()> act;
    std::optional<bool> flagged;  // none: nothing delivered
  };
  // The actions run later, one per loop pass. A flagged frame is still delivered and the timeline
  // goes on from there: 140 repeated and then 120 are both flagged, and 160 after 120 is steady
  // again.
  const std::vector<Step> steps = {
      {"first frame", [&] { dispatcher_->dispatchVideo(videoAt(100), streamID_); }, true},
      {"steady", [&] { dispatcher_->dispatchVideo(videoAt(140), streamID_); }, false},
      {"same time", [&] { dispatcher_->dispatchVideo(videoAt(140), streamID_); }, true},
      {"backwards", [&] { dispatcher_->dispatchVideo(videoAt(120), streamID_); }, true},
      {"steady again", [&] { dispatcher_->dispatchVideo(videoAt(160), streamID_); }, false},
      {"other size", [&] { dispatcher_->dispatchVideo(videoAt(200, 32), streamID_); }, true},
      {"no time", [&] {
         // A frame without a valid time is dropped, but it still breaks the timeline: 240 is
         // flagged although it is later than 200 and has the same size. A frame for a foreign
         // stream id is dropped without that effect.
         dispatcher_->dispatchVideo(RealtimeVideoFrame(quva::testing::nv12Picture(32, 8), MediaTime::invalid(),
                                                       MediaTime::invalid()), streamID_);
       }, std::nullopt},
      {"after the dropped one", [&] { dispatcher_->dispatchVideo(videoAt(240, 32), streamID_); }, true},
      {"another stream's frame", [&] { dispatcher_->dispatchVideo(videoAt(280, 32), "other"); }, std::nullopt},
      {"still steady", [&] { dispatcher_->dispatchVideo(videoAt(280, 32), streamID_); }, false},
      {"new listener", [&] {
         // Registering a listener is itself a break: 320 follows 280 in time and size and is
         // flagged all the same.
         dispatcher_->setListener(recorder());
         dispatcher_->dispatchVideo(videoAt(320, 32), streamID_);
       }, true},
      {"new stream", [&] {
         const auto previous = streamID_;
         streamID_ = *dispatcher_->setStream(true);
         EXPECT_NE(streamID_, previous);
         // The frame under the old id must vanish, so of the two offered at 360 just one arrives.
         dispatcher_->dispatchVideo(videoAt(360, 32), previous);
         dispatcher_->dispatchVideo(videoAt(360, 32), streamID_);
       }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    received_.clear();
    step.act();
    deliver();
    ASSERT_EQ(received_.size(), step.flagged ? 1u : 0u);
    if (step.flagged) {
      EXPECT_EQ(received_[0].isDiscontinuous, *step.flagged);
      EXPECT_EQ(received_[0].streamID, streamID_);
    }
  }
}

// Audio times count samples from an anchor. After 1000 the next frames are due at 1010, 1020 and
// 1030; render time 1130 is 100 ms off and still gets 1030, while 1141 is 101 ms off the due 1040
// and becomes the new anchor, flagged.
TEST_F(MediaFrameDispatcherTest, GivesAudioContinuousTimesAndReanchorsWhereTheClockJumps) {
  struct Row {
    const char* name;
    RtcRemoteAudioFrame frame;
    std::optional<std::int64_t> ptsMicroseconds;  // none: dropped
    bool flagged;
  };
  // Stereo at 1151 comes just when the next frame is due, so the channel change alone causes its
  // flag. The ten-byte row claims 480 mono samples, which need 960 bytes.
  const std::vector<Row> rows = {
      {"first", audioAt(1000), 1'000'000, true},
      {"10 ms on", audioAt(1010), 1'010'000, false},
      {"jitter of 4 ms continues", audioAt(1024), 1'020'000, false},
      {"100 ms off continues", audioAt(1130), 1'030'000, false},
      {"101 ms off re-anchors", audioAt(1141), 1'141'000, true},
      {"mono to stereo", audioAt(1151, 2), 1'151'000, true},
      {"stereo goes on", audioAt(1161, 2), 1'161'000, false},
      {"zero render time", audioAt(0, 2), std::nullopt, false},
      {"after the invalid one", audioAt(1181, 2), 1'181'000, true},
      {"three channels", audioAt(1191, 3), std::nullopt, false},
      {"rate too low", audioAt(1201, 2, 480, 7999), std::nullopt, false},
      {"short data", RtcRemoteAudioFrame{ByteBuffer(std::vector<std::uint8_t>(10)), 48000, 1, 480, 1211},
       std::nullopt, false},
      {"restarted", audioAt(1221), 1'221'000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    received_.clear();
    dispatcher_->dispatchAudio(row.frame, streamID_);
    deliver();
    ASSERT_EQ(received_.size(), row.ptsMicroseconds ? 1u : 0u);
    if (!row.ptsMicroseconds) continue;
    const auto& audio = std::get<RealtimeAudioFrame>(received_[0].content);
    EXPECT_EQ(audio.presentationTimeStamp.convertScale(1'000'000).value(), *row.ptsMicroseconds);
    EXPECT_EQ(received_[0].isDiscontinuous, row.flagged);
    EXPECT_TRUE(audio.data.sharesStorageWith(row.frame.data));
  }
}

TEST_F(MediaFrameDispatcherTest, AudioTimesOf480SampleFramesAreExactly10MillisecondsApart) {
  // Render times wobble by 0, 1 or 2 ms, too little to move the anchor, so the spacing comes from
  // the sample count and is exact.
  for (int i = 0; i < 100; ++i) dispatcher_->dispatchAudio(audioAt(5000 + i * 10 + (i % 3)), streamID_);
  deliver();
  ASSERT_EQ(received_.size(), 100u);
  for (std::size_t i = 1; i < received_.size(); ++i) {
    EXPECT_EQ(received_[i].presentationTimeStamp() - received_[i - 1].presentationTimeStamp(), MediaTime(10, 1000));
  }
}

TEST(MediaFrameDispatcherBoundsTest, RejectsTheOfferedFrameOnceABoundIsReachedAndEvictsNothing) {
  struct Case {
    const char* name;
    std::size_t maximumFrames;
    std::size_t maximumBytes;
    int accepted;  // of 300 offered 960-byte frames
  };
  // In the first case 256 frames take 245,760 bytes, far below 1 << 25, so the frame bound acts
  // alone. In the second, ten frames use 9,600 of 10,559 bytes and leave 959, one short of an
  // eleventh frame.
  const Case cases[] = {{"frames", 256, 1u << 25, 256}, {"bytes", 256, 960 * 10 + 959, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    const auto dispatcher = std::make_shared<RealtimeMediaFrameDispatcher>(c.maximumFrames, c.maximumBytes, io.get_executor());
    const auto id = *dispatcher->setStream(true);
    std::vector<RealtimeMediaFrame> received;
    dispatcher->setListener([&](const RealtimeMediaFrame& frame) { received.push_back(frame); });
    // No handler runs during this loop, so nothing drains and the refusals come from the bound
    // itself.
    for (int i = 0; i < 300; ++i) dispatcher->dispatchAudio(audioAt(1000 + i * 10), id);
    EXPECT_EQ(dispatcher->pendingFrames(), std::size_t(c.accepted));
    orvina::testing::runUntilIdle(io);
    ASSERT_EQ(received.size(), std::size_t(c.accepted));
    // The newest frame kept is the last one accepted, at 3550 or 1090 ms, which shows that later
    // offers were turned away rather than swapped in.
    EXPECT_EQ(received.back().presentationTimeStamp(), MediaTime(1000 + (c.accepted - 1) * 10, 1000));
    dispatcher->dispatchAudio(audioAt(1000 + 300 * 10), id);
    orvina::testing::runUntilIdle(io);
    EXPECT_TRUE(received.back().isDiscontinuous);  // frames were lost before it
    EXPECT_EQ(dispatcher->pendingFrames(), 0u);
    EXPECT_EQ(dispatcher->pendingBytes(), 0u);
  }
}

// Deliveries are serial on any executor: one is out at a time and the next is posted only once the
// listener returned, so a thread pool never runs the listener twice at once or out of order.
TEST_F(MediaFrameDispatcherTest, OneDeliveryIsOutAtATimeAndFramesKeepTheirOrder) {
  for (int i = 0; i < 3; ++i) dispatcher_->dispatchVideo(videoAt(100 + i * 40), streamID_);
  dispatcher_->dispatchAudio(audioAt(500), streamID_);
  io_.restart();
  // One handler delivers one frame and the count drops to 3, so a frame already handed over is no
  // longer pending.
  EXPECT_EQ(io_.poll_one(), 1u);
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(dispatcher_->pendingFrames(), 3u);
  deliver();
  ASSERT_EQ(received_.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(received_[std::size_t(i)].presentationTimeStamp(), MediaTime(100 + i * 40, 1000));
  EXPECT_TRUE(std::holds_alternative<RealtimeAudioFrame>(received_[3].content));
  EXPECT_EQ(dispatcher_->pendingFrames(), 0u);
}

TEST_F(MediaFrameDispatcherTest, ANewListenerNeverGetsFramesQueuedForTheOldOne) {
  for (int i = 0; i < 5; ++i) dispatcher_->dispatchVideo(videoAt(100 + i * 40), streamID_);
  std::vector<RealtimeMediaFrame> second;
  dispatcher_->setListener([&](const RealtimeMediaFrame& frame) { second.push_back(frame); });
  dispatcher_->dispatchVideo(videoAt(400), streamID_);
  deliver();
  // The five frames queued for the old listener are discarded, and both pending counts return to
  // zero, so they give back their share of the bounds.
  EXPECT_TRUE(received_.empty());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].presentationTimeStamp(), MediaTime(400, 1000));
  EXPECT_EQ(dispatcher_->pendingFrames(), 0u);
  EXPECT_EQ(dispatcher_->pendingBytes(), 0u);

  // With an empty listener a frame is not even queued: the count is zero without a delivery.
  dispatcher_->setListener({});
  dispatcher_->dispatchVideo(videoAt(440), streamID_);
  EXPECT_EQ(dispatcher_->pendingFrames(), 0u);
}

}  // namespace
}  // namespace quva
