#include "OrvinaQuvaVideo/Output/CameraSinkWriter.h"
#include "OrvinaQuvaVideo/Output/MediaFailure.h"
#include "Platform/Async/ManualClock.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace orvina::video {
namespace {

using namespace std::chrono_literals;
using platform::PixelBuffer;
using platform::PixelFormat;

// A v4l2loopback OUTPUT node behind the V4l2Device seam, written from the V4L2 UAPI pages: S_FMT
// answers with the format it took, REQBUFS grants at most `granted` buffers (0 frees them), queued
// buffers come back through DQBUF only once the reader took them (`consume()`), else EAGAIN. Any
// request can be made to fail with an errno, and mapping can fail. Single test thread.
struct FakeLoopback {
  std::string driver = "v4l2 loopback";
  std::string card = "Orvina Camera";
  std::uint32_t caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  std::uint32_t granted = 3;
  std::map<unsigned long, int> failures;  // request -> errno
  bool failMap = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> readerFormat;  // a reader holds this size

  v4l2_pix_format format{};
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<bool> queued;
  std::vector<std::uint32_t> done;
  std::vector<std::string> calls;
  bool streaming = false;
  int mapped = 0;

  void consume() {
    for (std::uint32_t i = 0; i < queued.size(); ++i)
      if (queued[i]) done.push_back(i);
  }

  int control(unsigned long request, void* argument) {
    static const std::map<unsigned long, const char*> names = {
        {VIDIOC_QUERYCAP, "QUERYCAP"}, {VIDIOC_S_FMT, "S_FMT"},         {VIDIOC_REQBUFS, "REQBUFS"},
        {VIDIOC_QUERYBUF, "QUERYBUF"}, {VIDIOC_STREAMON, "STREAMON"},   {VIDIOC_STREAMOFF, "STREAMOFF"},
        {VIDIOC_QBUF, "QBUF"},         {VIDIOC_DQBUF, "DQBUF"}};
    calls.push_back(names.at(request));
    if (auto failure = failures.find(request); failure != failures.end()) return failure->second;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* capability = static_cast<v4l2_capability*>(argument);
        // As the kernel fills them: NUL-terminated, cut to the field.
        const auto fill = [](auto& field, const std::string& text) {
          std::memset(field, 0, sizeof field);
          std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
        };
        fill(capability->driver, driver);
        fill(capability->card, card);
        capability->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
        capability->device_caps = caps;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
        if (readerFormat) std::tie(pix.width, pix.height) = *readerFormat;
        pix.bytesperline = pix.width * 2;
        pix.sizeimage = pix.bytesperline * pix.height;
        format = pix;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* asked = static_cast<v4l2_requestbuffers*>(argument);
        asked->count = std::min(asked->count, granted);
        buffers.assign(asked->count, std::vector<std::uint8_t>(format.sizeimage));
        queued.assign(asked->count, false);
        done.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->length = std::uint32_t(buffers.at(buffer->index).size());
        buffer->m.offset = buffer->index << 24;
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming = false;
        queued.assign(queued.size(), false);
        done.clear();
        return 0;
      case VIDIOC_QBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= queued.size() || queued[buffer->index] || buffer->bytesused != format.sizeimage)
          return EINVAL;
        queued[buffer->index] = true;
        return 0;
      }
      case VIDIOC_DQBUF: {
        if (done.empty()) return EAGAIN;
        static_cast<v4l2_buffer*>(argument)->index = done.front();
        queued[done.front()] = false;
        done.erase(done.begin());
        return 0;
      }
    }
    return ENOTTY;
  }
};

struct FakeLoopbackDevice final : platform::V4l2Device {
  explicit FakeLoopbackDevice(FakeLoopback& node) : node(node) {}
  int control(unsigned long request, void* argument) override { return node.control(request, argument); }
  void* map(std::size_t length, std::int64_t offset) override {
    auto index = std::size_t(offset >> 24);
    if (node.failMap || index >= node.buffers.size() || length > node.buffers[index].size()) return nullptr;
    ++node.mapped;
    return node.buffers[index].data();
  }
  void unmap(void*, std::size_t) override { --node.mapped; }
  int pollDescriptor() const override { return -1; }
  FakeLoopback& node;
};

PixelBuffer bgra(std::int32_t width, std::int32_t height) {
  platform::MutablePixelBuffer picture(PixelFormat::bgra, width, height);
  auto plane = picture.plane(0);
  for (std::int32_t row = 0; row < height; ++row) std::memset(plane.data + row * plane.bytesPerRow, 255, width * 4);
  return std::move(picture).freeze();
}

class CameraSinkWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<CameraSinkWriter> make(bool preferHD = true) {
    return std::make_unique<CameraSinkWriter>(
        CameraSinkWriter::Dependencies{[] { return std::vector<std::filesystem::path>{"/dev/video0", "/dev/video7"}; },
                                       [this](const std::filesystem::path& path, int& error)
                                           -> std::unique_ptr<platform::V4l2Device> {
                                         if (path == "/dev/video0") return std::make_unique<FakeLoopbackDevice>(capture);
                                         if (!present) {
                                           error = ENOENT;
                                           return nullptr;
                                         }
                                         return std::make_unique<FakeLoopbackDevice>(node);
                                       },
                                       clock},
        preferHD);
  }
  static std::string failureOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const MediaFailure& failure) {
      return failure.code();
    }
    return "";
  }

  platform::ManualClock clock;
  FakeLoopback capture = [] {
    FakeLoopback camera;  // an ordinary camera before the loopback node
    camera.driver = "uvcvideo";
    camera.card = "Desk Camera";
    camera.caps = V4L2_CAP_VIDEO_CAPTURE;
    return camera;
  }();
  FakeLoopback node;
  bool present = true;
};

TEST_F(CameraSinkWriterTest, FindsTheLoopbackNodeByDriverAndCard) {
  struct Case {
    const char* name;
    bool present;
    std::string card;
    std::uint32_t caps;
    std::string failure;
  };
  const Case cases[] = {
      {"found", true, "Orvina Camera", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, ""},
      {"no node", false, "Orvina Camera", 0, "camera_not_registered"},
      {"another loopback", true, "OBS Cam", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, "camera_not_registered"},
      {"no output", true, "Orvina Camera", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, "camera_sink_missing"},
  };
  for (const auto& c : cases) {
    present = c.present;
    node.card = c.card;
    node.caps = c.caps;
    EXPECT_EQ(failureOf([&] { make(); }), c.failure) << c.name;
  }
}

TEST_F(CameraSinkWriterTest, EachFailingStepHasItsCode) {
  struct Case {
    const char* name;
    unsigned long request;
    int error;
    std::string failure;
  };
  const Case cases[] = {
      {"format refused", VIDIOC_S_FMT, EBUSY, "camera_format_unsupported"},
      {"buffers refused", VIDIOC_REQBUFS, ENOMEM, "camera_queue_failed"},
      {"buffer unknown", VIDIOC_QUERYBUF, EINVAL, "camera_queue_failed"},
      {"stream refused", VIDIOC_STREAMON, EINVAL, "camera_start_failed"},
      {"queue refused", VIDIOC_QBUF, EINVAL, "camera_sample_failed"},
  };
  for (const auto& c : cases) {
    node = FakeLoopback{};
    node.failures[c.request] = c.error;
    auto writer = make();
    EXPECT_EQ(failureOf([&] { writer->send(bgra(64, 36), clock.now()); }), c.failure) << c.name;
    writer.reset();
    EXPECT_EQ(node.mapped, 0) << c.name;
    EXPECT_FALSE(node.streaming) << c.name;
  }
  node = FakeLoopback{};
  node.readerFormat = {{1280, 720}};  // a reader holds another size
  EXPECT_EQ(failureOf([&] { make()->send(bgra(64, 36), clock.now()); }), "camera_format_unsupported");
  node = FakeLoopback{};
  node.failMap = true;
  EXPECT_EQ(failureOf([&] { make()->send(bgra(64, 36), clock.now()); }), "camera_queue_failed");
  node = FakeLoopback{};
  EXPECT_EQ(failureOf([&] { make()->send(bgra(2561, 100), clock.now()); }), "camera_packet_invalid");
}

TEST_F(CameraSinkWriterTest, DropsStaleAndFutureFramesAndFramesWithoutAFreeBuffer) {
  auto writer = make();
  const auto now = clock.now();
  EXPECT_FALSE(writer->send(bgra(64, 36), now - 600ms));
  EXPECT_FALSE(writer->send(bgra(64, 36), now + 1ms));
  EXPECT_TRUE(writer->send(bgra(64, 36), now - 400ms));
  EXPECT_TRUE(writer->send(bgra(64, 36), now));
  EXPECT_TRUE(writer->send(bgra(64, 36), now));
  EXPECT_FALSE(writer->send(bgra(64, 36), now));  // all three with the reader
  node.consume();
  EXPECT_TRUE(writer->send(bgra(64, 36), now));
}

TEST_F(CameraSinkWriterTest, FollowsTheFrameOrientationAndFitsOverBlack) {
  auto writer = make();
  EXPECT_TRUE(writer->send(bgra(1920, 1080), clock.now()));
  EXPECT_EQ(node.format.width, 1920u);
  node.consume();
  node.calls.clear();
  EXPECT_TRUE(writer->send(bgra(1080, 1920), clock.now()));
  EXPECT_EQ(node.format.width, 1080u);
  EXPECT_EQ(node.format.height, 1920u);
  EXPECT_EQ(node.calls[0], "STREAMOFF");

  auto small = make(false);
  EXPECT_TRUE(small->send(bgra(1280, 720), clock.now()));
  EXPECT_EQ(node.format.width, 1280u);
  node.consume();
  ASSERT_TRUE(small->send(bgra(800, 600), clock.now()));
  EXPECT_EQ(node.format.width, 1280u);
  EXPECT_EQ(node.format.pixelformat, V4L2_PIX_FMT_YUYV);
  // 800x600 fitted into 1280x720 is 960x720 from column 160: black bars left and right.
  ASSERT_TRUE(node.queued[0]);
  const auto& image = node.buffers[0];
  const std::size_t middle = 360 * 1280 * 2;
  EXPECT_EQ(image[middle + 0], 16);                // first column: black luma
  EXPECT_EQ(image[middle + 1], 128);               // neutral chroma
  EXPECT_EQ(image[middle + 158 * 2], 16);          // last column of the bar
  EXPECT_GT(image[middle + 160 * 2], 200);         // the white picture
  EXPECT_GT(image[middle + 1119 * 2], 200);
  EXPECT_EQ(image[middle + 1120 * 2], 16);
}

TEST_F(CameraSinkWriterTest, ClearRestartsInFullAndCloseEndsForGood) {
  auto writer = make();
  EXPECT_TRUE(writer->send(bgra(64, 36), clock.now()));
  writer->clear();
  EXPECT_FALSE(node.streaming);
  EXPECT_EQ(node.mapped, 0);
  node.calls.clear();
  EXPECT_TRUE(writer->send(bgra(64, 36), clock.now()));
  EXPECT_EQ(node.calls, (std::vector<std::string>{"S_FMT", "REQBUFS", "QUERYBUF", "QUERYBUF", "QUERYBUF",
                                                  "STREAMON", "DQBUF", "QBUF"}));
  writer->close();
  EXPECT_EQ(node.mapped, 0);
  node.calls.clear();
  EXPECT_FALSE(writer->send(bgra(64, 36), clock.now()));
  writer->close();
  EXPECT_TRUE(node.calls.empty());
}

}  // namespace
}  // namespace orvina::video
