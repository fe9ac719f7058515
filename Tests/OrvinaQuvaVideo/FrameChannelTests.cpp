/*
 * Checks how a frame becomes a packet of an eight-byte prefix, a JSON header and RGBA rows, and
 * how a channel writes such packets to a descriptor. The builder tests call build() directly and
 * take the result apart with parsePacket. In the channel tests send() only accepts a frame;
 * building and writing happen when the test runs the io_context, so the test decides what is
 * pending at each moment. The written bytes come back through a pipe and are split into packets by
 * the lengths each one carries.
 */
#include "OrvinaQuvaVideo/Benchmark/FrameBenchmark.h"
#include "OrvinaQuvaVideo/Frames/FramePacket.h"
#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "Support/AsyncTestSupport.h"
#include "OrvinaQuvaVideo/Support/FramePackets.h"
#include "OrvinaQuvaVideo/Support/PipePair.h"
#include "Support/PageFaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace orvina::video {
namespace {

using json::OrderedJson;
using platform::MutablePixelBuffer;
using platform::PixelBuffer;
using platform::PixelFormat;
using testing::parsePacket;
using testing::PipePair;
using testing::runUntilIdle;

// Chroma 128 is neutral, so the picture converts to plain grey. The fill covers bytesPerRow times
// height, so padding at the end of a row is set as well.
PixelBuffer solidNv12(std::int32_t width, std::int32_t height, std::uint8_t luma) {
  MutablePixelBuffer picture(PixelFormat::nv12VideoRange, width, height);
  auto y = picture.plane(0);
  auto uv = picture.plane(1);
  std::fill(y.data, y.data + y.bytesPerRow * y.height, luma);
  std::fill(uv.data, uv.data + uv.bytesPerRow * uv.height, 128);
  return std::move(picture).freeze();
}

// An edge of 384 scales 1920 x 1080 by 384 / 1920 = 0.2 to 384 x 216. The 1000 x 1 frame would
// come to 0.384 rows and is held at one. Without a maximum edge nothing is scaled, so 1921 columns
// give no packet at all rather than a smaller one.
TEST(FramePacketTest, GeometryScalesDownToTheMaximumEdgeAndDropsOversizedFrames) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    std::optional<std::int32_t> maximumEdge;
    std::optional<PacketGeometry> expected;  // none: dropped
  };
  const std::vector<Case> cases = {
      {"full HD as it is", 1920, 1080, std::nullopt, PacketGeometry{1920, 1080}},
      {"one column too wide", 1921, 1080, std::nullopt, std::nullopt},
      {"landscape input copy", 1920, 1080, 384, PacketGeometry{384, 216}},
      {"portrait input copy", 1080, 1920, 384, PacketGeometry{216, 384}},
      {"small frames are not enlarged", 200, 100, 384, PacketGeometry{200, 100}},
      {"a thin frame keeps one row", 1000, 1, 384, PacketGeometry{384, 1}},
  };
  FramePacketBuilder builder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-row picture has no NV12 form.
    const auto frame = c.height > 1 ? solidNv12(c.width, c.height, 128) : benchmarkPattern(c.width, c.height);
    const auto packet = builder.build(frame, OrderedJson{{"kind", "input"}}, c.maximumEdge);
    // This has to come before the continue below, or a frame dropped by mistake would skip the
    // other checks and pass.
    ASSERT_EQ(packet.has_value(), c.expected.has_value());
    if (!packet) continue;
    const auto parsed = parsePacket(*packet);
    ASSERT_TRUE(parsed);
    // The size must match exactly, so bytes after the last row fail too: 384 x 216 gives 8 +
    // header + 331,776.
    EXPECT_EQ(packet->size(), 8 + parsed->headerLength + parsed->pixelBytes);
    EXPECT_EQ(parsed->pixelBytes, std::uint32_t(c.expected->pixelBytes()));
    EXPECT_EQ(parsed->header["width"], c.expected->width);
    EXPECT_EQ(parsed->header["height"], c.expected->height);
    EXPECT_EQ(parsed->header["stride"], c.expected->width * 4);
    EXPECT_EQ(parsed->header["kind"], "input");
  }
}

TEST(FramePacketTest, WriterKeysReplaceTheCallersAndPixelsAreRgbaRows) {
  FramePacketBuilder builder;
  const auto pattern = benchmarkPattern(6, 3);
  // The caller's width is a string and must come out as the number 6, while its frameId passes
  // through unchanged.
  const auto packet = builder.build(pattern, OrderedJson{{"width", "mine"}, {"frameId", 4}}, std::nullopt);
  ASSERT_TRUE(packet);
  const auto parsed = parsePacket(*packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header, (nlohmann::json{{"width", 6}, {"height", 3}, {"stride", 24}, {"frameId", 4}}));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 6; ++x) {
      // Rows are 6 * 4 = 24 bytes with no padding. Pixel (2, 1) starts at byte 24 + 8 = 32 and
      // holds 37, 21, 39, 255.
      const auto* rgba = &parsed->pixels[std::size_t(y * 24 + x * 4)];
      EXPECT_EQ(rgba[0], std::uint8_t(3 * y + 17 * x));
      EXPECT_EQ(rgba[1], std::uint8_t(11 * y + 5 * x));
      EXPECT_EQ(rgba[2], std::uint8_t((x ^ y) * 13));
      EXPECT_EQ(rgba[3], 255);
    }
  }
  // NV12 becomes opaque grey.
  const auto grey = builder.build(solidNv12(8, 8, 126), OrderedJson::object(), 4);
  ASSERT_TRUE(grey);
  const auto greyPixels = parsePacket(*grey)->pixels;
  // Luma 126 is in video range: (126 - 16) * 255 / 219 is about 128, and the tolerance of 3 leaves
  // room for rounding.
  EXPECT_NEAR(greyPixels[0], 128, 3);
  EXPECT_EQ(greyPixels[0], greyPixels[1]);
  EXPECT_EQ(greyPixels[1], greyPixels[2]);
  EXPECT_EQ(greyPixels[3], 255);
}

TEST(FramePacketTest, RefusesHeadersOfSixteenKibibytes) {
  FramePacketBuilder builder;
  const auto frame = solidNv12(4, 4, 16);
  // Here 384 bytes remain for the JSON punctuation and the geometry keys. In the next line the
  // padding alone is 16,384 bytes, so the whole header is past the limit.
  EXPECT_TRUE(builder.build(frame, OrderedJson{{"pad", std::string(16'000, 'x')}}, std::nullopt));
  EXPECT_FALSE(builder.build(frame, OrderedJson{{"pad", std::string(16'384, 'x')}}, std::nullopt));
}

// Frame ids gain digits and times grow longer as a session runs: the packet must stay in the same
// memory, or each growth costs a fresh 8 MB buffer and the frames that arrive meanwhile.
TEST(FramePacketTest, KeepsOneBufferWhileTheHeaderGrows) {
  FramePacketBuilder builder;
  const auto frame = solidNv12(1920, 1080, 60);
  const std::uint8_t* first = nullptr;
  // The ids grow from one digit to nine. Each packet goes out of scope before the next is built,
  // and equal data() addresses show that the memory was used again.
  for (const std::int64_t frameId : {0, 9, 10, 99, 100, 123456789}) {
    SCOPED_TRACE(frameId);
    const auto packet = builder.build(frame, OrderedJson{{"frameId", frameId}, {"receivedAtMs", 1767225600000.25}},
                                      std::nullopt);
    ASSERT_TRUE(packet);
    if (!first) first = packet->data();
    EXPECT_EQ(packet->data(), first);
  }
  // A header close to the 16 KiB limit is the largest growth possible and must still fit in the
  // same memory.
  const auto longest = builder.build(frame, OrderedJson{{"pad", std::string(16'300, 'x')}}, std::nullopt);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->data(), first);
}

// The first frame of a fresh channel, a full HD one, is built and written in memory the channel
// wrote through when it was made: 8 MB faulted in while frames wait is some 2,000 page faults, tens
// of milliseconds in which the next frames are refused.
TEST(NativeFrameOutputMemoryTest, TheFirstFullHdPacketFindsItsMemoryInPlace) {
  // The null device takes every byte without a reader, so the whole packet goes out in the single
  // run of the queue below.
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  const auto frame = solidNv12(1920, 1080, 60);
  boost::asio::io_context queue;
  NativeFrameOutput frames(sink, queue.get_executor());
  ASSERT_TRUE(frames.send(frame, OrderedJson{{"kind", "remote"}, {"frameId", 1}}, std::nullopt));
  // Taken after the picture is filled and the channel is made, which keeps their page faults out.
  // The count is for this thread, so the queue must run here too.
  const auto before = testing::threadPageFaults();
  runUntilIdle(queue);  // builds and writes the packet on this thread
  const auto faults = testing::threadPageFaults() - before;
  RecordProperty("pageFaults", int(faults));
  // A write that failed early might touch few pages and pass the limit below, so success is
  // checked first.
  EXPECT_FALSE(frames.hasFailed());
  EXPECT_LT(faults, testing::pagesOf(FramePacketBuilder::kMaximumPixelBytes) / 10);
  ::close(sink);
}

// The channel with its queue driven by hand: jobs run only when the test polls.
class NativeFrameOutputTest : public ::testing::Test {
 protected:
  // The order of these members matters: frames is built from the pipe's write end and the queue's
  // executor, and is destroyed before both.
  boost::asio::io_context queue;
  PipePair pipe;
  NativeFrameOutput frames{pipe.writeEnd(), queue.get_executor()};
  PixelBuffer frame = solidNv12(16, 8, 80);

  // Splits everything written so far into packets. No bytes give an empty list, while bytes that
  // do not parse are a test failure, so a partial packet cannot hide behind whole ones.
  std::vector<testing::ParsedPacket> readPackets() {
    const std::string bytes = pipe.readAvailable();
    std::vector<testing::ParsedPacket> packets;
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    while (!rest.empty()) {
      auto packet = parsePacket(rest);
      if (!packet) {
        ADD_FAILURE() << "a cut packet";
        break;
      }
      rest = rest.subspan(8 + packet->headerLength + packet->pixelBytes);
      packets.push_back(std::move(*packet));
    }
    return packets;
  }
};

TEST_F(NativeFrameOutputTest, AcceptsOneFrameAtATime) {
  EXPECT_TRUE(frames.send(frame, OrderedJson{{"frameId", 1}}, std::nullopt));
  // The channel stays taken from send() until its job has run. The second frame is refused, not
  // kept for later, so only ids 1 and 3 reach the pipe.
  EXPECT_FALSE(frames.send(frame, OrderedJson{{"frameId", 2}}, std::nullopt));
  runUntilIdle(queue);
  EXPECT_TRUE(frames.send(frame, OrderedJson{{"frameId", 3}}, std::nullopt));
  runUntilIdle(queue);
  const auto packets = readPackets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].header["frameId"], 1);
  EXPECT_EQ(packets[1].header["frameId"], 3);
}

TEST_F(NativeFrameOutputTest, ARevisionBumpDropsTheAcceptedFrameAndFreesTheChannel) {
  EXPECT_TRUE(frames.send(frame, OrderedJson::object(), std::nullopt));
  // The frame was accepted under the old revision and its job has not run yet, so nothing may be
  // written. The job must still free the channel, or the send() below would be refused.
  frames.incrementRevision();
  runUntilIdle(queue);
  EXPECT_TRUE(readPackets().empty());
  EXPECT_TRUE(frames.send(frame, OrderedJson::object(), std::nullopt));
  runUntilIdle(queue);
  EXPECT_EQ(readPackets().size(), 1u);
}

TEST_F(NativeFrameOutputTest, DrainCompletesAfterTheAcceptedFrameIsWritten) {
  // A second io_context lets the waiting coroutine and the channel's queue be stepped apart.
  // Running caller alone starts drain() but cannot finish it; once the queue has written the
  // frame, caller must run again to resume it.
  boost::asio::io_context caller;
  EXPECT_TRUE(frames.send(frame, OrderedJson::object(), std::nullopt));
  auto drained = testing::start(caller, frames.drain());
  runUntilIdle(caller);
  EXPECT_FALSE(drained->done);
  runUntilIdle(queue);
  runUntilIdle(caller);
  EXPECT_TRUE(drained->done);
  EXPECT_EQ(readPackets().size(), 1u);
}

TEST_F(NativeFrameOutputTest, StopsWritingAfterAWriteFailsInTheMiddleOfAPacket) {
  // A non-blocking descriptor whose pipe holds one page fails part-way through a 64 x 64 packet.
  ASSERT_GT(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096), 0);
  ::fcntl(pipe.writeEnd(), F_SETFL, ::fcntl(pipe.writeEnd(), F_GETFL) | O_NONBLOCK);
  // The pixels take 64 * 64 * 4 = 16,384 bytes, four times what the pipe holds. The fixture's 16 x
  // 8 frame needs 512 and would fit whole.
  const auto large = solidNv12(64, 64, 80);
  EXPECT_TRUE(frames.send(large, OrderedJson::object(), std::nullopt));
  runUntilIdle(queue);
  EXPECT_TRUE(frames.hasFailed());
  // Reading also empties the pipe, so the last check sees only what a later write would add.
  EXPECT_FALSE(pipe.readAvailable().empty());  // the cut packet

  // The reader has room again, but nothing more is written: it would start mid-packet.
  EXPECT_TRUE(frames.send(frame, OrderedJson::object(), std::nullopt));
  // send() still accepts a frame after the failure, so its result does not tell that the channel
  // is broken; hasFailed() does.
  runUntilIdle(queue);
  EXPECT_TRUE(pipe.readAvailable().empty());
}

TEST_F(NativeFrameOutputTest, AClosedReaderFailsTheChannelWithoutEndingTheProcess) {
  // By default SIGPIPE ends the process when a pipe has no reader. Ignored, it lets write() return
  // an error that the channel can record. The setting is process-wide and stays on for tests that
  // run later.
  std::signal(SIGPIPE, SIG_IGN);
  pipe.closeReadEnd();
  EXPECT_TRUE(frames.send(frame, OrderedJson::object(), std::nullopt));
  runUntilIdle(queue);
  EXPECT_TRUE(frames.hasFailed());
}

}  // namespace
}  // namespace orvina::video
