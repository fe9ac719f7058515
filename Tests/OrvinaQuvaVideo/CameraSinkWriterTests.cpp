/*
 * Tests the writer that puts pictures into a v4l2loopback node for other programs to read as a
 * camera. FakeLoopback holds the node's state and answers the ioctls; FakeLoopbackDevice is the
 * thin handle the writer opens on it, so a test can inspect or change the node while the writer
 * uses it. The first tests cover finding the node, failure codes, dropped frames, format changes
 * and shutdown. The conformance test then looks from the reader's side, with one LoopbackReader
 * for the fake and one for a real node. Send, consume and read follow one another on the test
 * thread, so a buffer comes back only when a test asks for it.
 */
#include "OrvinaQuvaVideo/Output/CameraSinkWriter.h"
#include "OrvinaQuvaVideo/Output/MediaFailure.h"
#include "Platform/Async/ManualClock.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
// buffers come back through DQBUF only once the reader took them (`consume()`), else EAGAIN. With
// `dequeuesAlways`, DQBUF answers as the v4l2loopback module does: it never waits for a reader and
// hands back the buffer written last, every time it is asked. Any request can be made to fail with
// an errno, and mapping can fail. Single test thread.
struct FakeLoopback {
  std::string driver = "v4l2 loopback";
  std::string card = "Orvina Camera";
  std::uint32_t caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  std::uint32_t granted = 3;
  std::map<unsigned long, int> failures;  // request -> errno
  bool failMap = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> readerFormat;  // a reader holds this size
  bool dequeuesAlways = false;

  v4l2_pix_format format{};
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<bool> queued;
  std::vector<std::uint32_t> done;
  // Survives STREAMOFF and REQBUFS, unlike `queued` and `done`; FakeLoopbackReader uses it to find
  // the newest picture.
  std::optional<std::uint32_t> lastQueued;
  std::size_t written = 0;          // frames queued since the start
  int dequeuesSinceQueue = 0;       // a writer asking without end would never stop here
  std::vector<std::string> calls;
  bool streaming = false;
  int mapped = 0;

  // A taken buffer still counts as queued until DQBUF hands it back, so writing to it before that
  // is refused with EINVAL.
  void consume() {
    for (std::uint32_t i = 0; i < queued.size(); ++i)
      if (queued[i]) done.push_back(i);
  }

  int control(unsigned long request, void* argument) {
    static const std::map<unsigned long, const char*> names = {
        {VIDIOC_QUERYCAP, "QUERYCAP"}, {VIDIOC_S_FMT, "S_FMT"},         {VIDIOC_REQBUFS, "REQBUFS"},
        {VIDIOC_QUERYBUF, "QUERYBUF"}, {VIDIOC_STREAMON, "STREAMON"},   {VIDIOC_STREAMOFF, "STREAMOFF"},
        {VIDIOC_QBUF, "QBUF"},         {VIDIOC_DQBUF, "DQBUF"}};
    // Recorded before any injected failure, so `calls` also shows the requests that failed. A
    // request outside the table makes at() throw, which exposes an ioctl the fake does not model.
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
        // V4L2_CAP_DEVICE_CAPS announces that device_caps is filled in and describes this
        // particular node.
        capability->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
        capability->device_caps = caps;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
        // S_FMT may succeed and still answer with another size, so the writer has to compare the
        // reply with what it asked for instead of relying on the return code.
        if (readerFormat) std::tie(pix.width, pix.height) = *readerFormat;
        // YUYV takes two bytes per pixel: 1280x720 gives 2,560 bytes per line and 1,843,200 per
        // image.
        pix.bytesperline = pix.width * 2;
        pix.sizeimage = pix.bytesperline * pix.height;
        format = pix;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* asked = static_cast<v4l2_requestbuffers*>(argument);
        asked->count = std::min(asked->count, granted);
        // Buffers take their size from the last S_FMT, so the format must be set first. A count of
        // 0 empties both vectors, which is how buffers are freed.
        buffers.assign(asked->count, std::vector<std::uint8_t>(format.sizeimage));
        queued.assign(asked->count, false);
        done.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->length = std::uint32_t(buffers.at(buffer->index).size());
        // The offset is a token for map(), not a position in memory: index 2 becomes 2 << 24, and
        // FakeLoopbackDevice::map shifts it back to 2.
        buffer->m.offset = buffer->index << 24;
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming = false;
        // Stopping the stream hands every buffer back to the writer, as V4L2 specifies, so nothing
        // is left to dequeue afterwards.
        queued.assign(queued.size(), false);
        done.clear();
        return 0;
      case VIDIOC_QBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        // Refuses an index that was not granted, a buffer that is still queued, and a picture that
        // does not fill the negotiated image exactly.
        if (buffer->index >= queued.size() || queued[buffer->index] || buffer->bytesused != format.sizeimage)
          return EINVAL;
        queued[buffer->index] = true;
        lastQueued = buffer->index;
        ++written;
        dequeuesSinceQueue = 0;
        return 0;
      }
      case VIDIOC_DQBUF: {
        if (dequeuesAlways) {
          if (!lastQueued) return EINVAL;
          // A writer that dequeues until EAGAIN would loop forever on this driver. The 65th
          // request since the last QBUF records a test failure and returns an error, so the test
          // ends instead of hanging.
          if (++dequeuesSinceQueue > 64) {
            ADD_FAILURE() << "the writer keeps dequeuing from a driver that always answers";
            return EINVAL;
          }
          static_cast<v4l2_buffer*>(argument)->index = *lastQueued;
          queued[*lastQueued] = false;
          return 0;
        }
        // EAGAIN means the reader still holds every queued buffer; otherwise they come back in the
        // order in which they were taken.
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

// Forwards to a node it does not own, so the node must outlive the writer. Assigning a new
// FakeLoopback to that node resets its state but keeps the reference valid.
struct FakeLoopbackDevice final : platform::V4l2Device {
  explicit FakeLoopbackDevice(FakeLoopback& node) : node(node) {}
  int control(unsigned long request, void* argument) override { return node.control(request, argument); }
  void* map(std::size_t length, std::int64_t offset) override {
    auto index = std::size_t(offset >> 24);
    // A null result stands for a failed mmap, whether injected, for an index that was not granted,
    // or for a length beyond the buffer.
    if (node.failMap || index >= node.buffers.size() || length > node.buffers[index].size()) return nullptr;
    ++node.mapped;
    // Points straight into the node's vector, so tests see what the writer wrote without a copy.
    // The pointer is good until REQBUFS replaces the buffers.
    return node.buffers[index].data();
  }
  // Only counts: `mapped` is back at 0 when every successful map() has had its unmap().
  void unmap(void*, std::size_t) override { --node.mapped; }
  int pollDescriptor() const override { return -1; }
  FakeLoopback& node;
};

// An opaque white picture, which makes it easy to tell from the black bars after conversion. It is
// filled row by row because bytesPerRow may be larger than width * 4.
PixelBuffer bgra(std::int32_t width, std::int32_t height) {
  platform::MutablePixelBuffer picture(PixelFormat::bgra, width, height);
  auto plane = picture.plane(0);
  for (std::int32_t row = 0; row < height; ++row) std::memset(plane.data + row * plane.bytesPerRow, 255, width * 4);
  return std::move(picture).freeze();
}

class CameraSinkWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<CameraSinkWriter> make(bool preferHD = true) {
    // The writer is offered two nodes and has to pass over the ordinary camera at /dev/video0 to
    // reach the loopback at /dev/video7. Both handles refer to fixture members, so a test can go
    // on changing `node` after the writer has opened it.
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
  // Returns the MediaFailure code, or an empty string when nothing was thrown. Any other exception
  // passes through and fails the test.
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
  // Driver and card together identify the node, so a loopback with another label counts as not
  // registered. A node that matches both but offers no output gets the separate code
  // camera_sink_missing.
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
    // The constructor does the search, so making the writer is enough to get the failure.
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
    // Construction has to succeed in each of these cases, since the format, buffers and stream are
    // set up by the first send.
    auto writer = make();
    EXPECT_EQ(failureOf([&] { writer->send(bgra(64, 36), clock.now()); }), c.failure) << c.name;
    writer.reset();
    // Wherever the setup broke off, destroying the writer must leave no buffer mapped and no
    // stream running. The last two cases matter most here, because they fail after the buffers
    // have been mapped.
    EXPECT_EQ(node.mapped, 0) << c.name;
    EXPECT_FALSE(node.streaming) << c.name;
  }
  node = FakeLoopback{};
  // Here S_FMT itself succeeds but answers 1280x720, which the writer must treat as a refusal.
  node.readerFormat = {{1280, 720}};  // a reader holds another size
  EXPECT_EQ(failureOf([&] { make()->send(bgra(64, 36), clock.now()); }), "camera_format_unsupported");
  node = FakeLoopback{};
  node.failMap = true;
  EXPECT_EQ(failureOf([&] { make()->send(bgra(64, 36), clock.now()); }), "camera_queue_failed");
  node = FakeLoopback{};
  // This time the picture is at fault, not the node: 2561 pixels is too wide, and the code says
  // so.
  EXPECT_EQ(failureOf([&] { make()->send(bgra(2561, 100), clock.now()); }), "camera_packet_invalid");
}

// A dropped frame returns false and does not throw. The age limit lies between the 400 ms that
// pass and the 600 ms that do not, and a timestamp even 1 ms ahead of the clock is refused. Three
// accepted frames use up the three granted buffers, so the fourth is dropped until consume() lets
// them be dequeued.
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
  // Turning from landscape to portrait changes the format, and the running stream has to be
  // stopped before its buffers can be replaced.
  EXPECT_EQ(node.calls[0], "STREAMOFF");

  // A second writer on the same node, now without the HD preference; its first send sets the node
  // to 1280x720.
  auto small = make(false);
  EXPECT_TRUE(small->send(bgra(1280, 720), clock.now()));
  EXPECT_EQ(node.format.width, 1280u);
  node.consume();
  ASSERT_TRUE(small->send(bgra(800, 600), clock.now()));
  // 800x600 is landscape too, so the output size stays and the picture is scaled into it. Only a
  // change of orientation renegotiates the format.
  EXPECT_EQ(node.format.width, 1280u);
  EXPECT_EQ(node.format.pixelformat, V4L2_PIX_FMT_YUYV);
  // 800x600 fitted into 1280x720 is 960x720 from column 160: black bars left and right.
  ASSERT_TRUE(node.queued[0]);
  // consume() gave buffer 0 back, so it now holds the second picture. The first one was white
  // across the full width, so black at the edges also proves that old pixels were overwritten.
  const auto& image = node.buffers[0];
  // Start of row 360, halfway down: 360 * 1280 * 2 = 921,600. In YUYV the even bytes are luma and
  // the odd ones chroma, so column x has its luma at middle + x * 2. The picture covers columns
  // 160 to 1119.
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
  // There is no QUERYCAP, so the node is not searched for again after clear(). There is no DQBUF
  // either, because newly granted buffers can be filled straight away. QUERYBUF appears once for
  // each of the three buffers.
  EXPECT_EQ(node.calls, (std::vector<std::string>{"S_FMT", "REQBUFS", "QUERYBUF", "QUERYBUF", "QUERYBUF",
                                                  "STREAMON", "QBUF"}));
  writer->close();
  EXPECT_EQ(node.mapped, 0);
  node.calls.clear();
  // After close() a send is a quiet drop that does not touch the device, and a second close() does
  // nothing.
  EXPECT_FALSE(writer->send(bgra(64, 36), clock.now()));
  writer->close();
  EXPECT_TRUE(node.calls.empty());
}

// What a V4L2 reader of the virtual camera gets: the format it found and one picture.
struct ReadBack {
  v4l2_pix_format format{};
  // A copy, so it stays valid after the buffer has gone back to the driver.
  std::vector<std::uint8_t> image;
};

// A reader of the virtual camera. Not thread-safe: the test thread only.
class LoopbackReader {
 public:
  virtual ~LoopbackReader() = default;
  // The next picture, or none when nothing came in time.
  virtual std::optional<ReadBack> read() = 0;
};

// Reads the fake node's newest frame, as the driver hands it to a reader that keeps up.
class FakeLoopbackReader final : public LoopbackReader {
 public:
  // Starting from the current count means that frames written before the reader was opened are not
  // delivered; the writer has to send another one.
  explicit FakeLoopbackReader(FakeLoopback& node) : node_(node), seen_(node.written) {}
  std::optional<ReadBack> read() override {
    if (node_.written == seen_) return std::nullopt;
    seen_ = node_.written;
    // lastQueued is set here, because `written` only grows in QBUF, which sets both.
    ReadBack picture{node_.format, node_.buffers[*node_.lastQueued]};
    node_.consume();
    return picture;
  }

 private:
  FakeLoopback& node_;
  std::size_t seen_;
};

// A V4L2 capture client of a real node, streaming through mmap buffers as camera applications do.
// Opened once the writer streams: a node loaded with exclusive_caps=1 offers capture only then.
class V4l2CaptureReader final : public LoopbackReader {
 public:
  // Negotiates and starts the capture stream, throwing with the name of the request that failed.
  // When it throws, this class's destructor does not run, but the members already built still
  // unmap the buffers and release the device.
  explicit V4l2CaptureReader(const std::filesystem::path& path) {
    int error = 0;
    device_ = platform::openSystemV4l2Device(path, error);
    if (!device_) throw std::runtime_error(path.string() + " cannot be opened: " + std::strerror(error));
    v4l2_capability capability{};
    check(device_->control(VIDIOC_QUERYCAP, &capability), "QUERYCAP");
    // device_caps describes the opened node, while capabilities covers the whole device; the
    // former is valid only when the flag is set.
    const auto caps = capability.capabilities & V4L2_CAP_DEVICE_CAPS ? capability.device_caps : capability.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) throw std::runtime_error("the node offers no capture while written");
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Asks for the current format and does not set one, so the test sees what the writer chose.
    check(device_->control(VIDIOC_G_FMT, &format), "G_FMT");
    format_ = format.fmt.pix;
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    check(device_->control(VIDIOC_REQBUFS, &request), "REQBUFS");
    // The driver overwrites count with the number it granted, which may differ from the four
    // requested.
    for (std::uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer = blank(index);
      check(device_->control(VIDIOC_QUERYBUF, &buffer), "QUERYBUF");
      void* address = device_->map(buffer.length, buffer.m.offset);
      if (!address) throw std::runtime_error("a capture buffer cannot be mapped");
      mappings_.emplace_back(*device_, address, buffer.length);
      // Each buffer is queued before STREAMON, so the driver has somewhere to put the first
      // picture.
      check(device_->control(VIDIOC_QBUF, &buffer), "QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    check(device_->control(VIDIOC_STREAMON, &type), "STREAMON");
  }

  ~V4l2CaptureReader() override {
    // Streaming stops before the buffers are unmapped, so the driver is no longer using them at
    // that point.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    device_->control(VIDIOC_STREAMOFF, &type);
    mappings_.clear();
  }

  std::optional<ReadBack> read() override {
    pollfd ready{device_->pollDescriptor(), POLLIN, 0};
    // Waits at most two seconds. A timeout and a poll error both count as no picture, and the
    // caller decides whether to try again.
    if (::poll(&ready, 1, 2'000) != 1 || !(ready.revents & POLLIN)) return std::nullopt;
    v4l2_buffer buffer = blank(0);
    if (device_->control(VIDIOC_DQBUF, &buffer) != 0 || buffer.index >= mappings_.size()) return std::nullopt;
    const auto& mapping = mappings_[buffer.index];
    // The copy is cut to the mapped length in case bytesused is larger, and is made before the
    // buffer is queued again, since the driver may then overwrite it.
    ReadBack picture{format_, {mapping.data(), mapping.data() + std::min<std::size_t>(buffer.bytesused, mapping.length())}};
    device_->control(VIDIOC_QBUF, &buffer);
    return picture;
  }

 private:
  static v4l2_buffer blank(std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return buffer;
  }
  // control() returns the errno value itself, 0 for success, so the text comes from `error` and
  // not from the global errno.
  static void check(int error, const char* request) {
    if (error != 0) throw std::runtime_error(std::string("VIDIOC_") + request + ": " + std::strerror(error));
  }

  // Declared before mappings_ so that it is destroyed after them: each mapping refers to this
  // device.
  std::unique_ptr<platform::V4l2Device> device_;
  v4l2_pix_format format_{};
  std::vector<platform::V4l2Mapping> mappings_;
};

// The writer's contract as a camera application sees it, run against the fake node and, where
// QUVA_TEST_V4L2LOOPBACK_DEVICE names a v4l2loopback node (card label "Orvina Camera"), the real one.
enum class Node { fake, real };

class CameraSinkConformanceTest : public ::testing::TestWithParam<Node> {
 protected:
  void SetUp() override {
    if (GetParam() == Node::real) {
      const char* device = std::getenv("QUVA_TEST_V4L2LOOPBACK_DEVICE");
      // Skipping in SetUp keeps the test body from running, so machines without the module still
      // pass. An empty variable counts as unset.
      if (!device || !*device) GTEST_SKIP() << "QUVA_TEST_V4L2LOOPBACK_DEVICE names no v4l2loopback node";
      realNode_ = device;
    }
    node_.dequeuesAlways = true;  // as the module does
  }

  const platform::Clock& clock() const {
    // A real node is tested against real time; the fake uses the manual clock, which stands still
    // here, so its frames have no age. The cast gives both branches the common base type.
    return GetParam() == Node::real ? static_cast<const platform::Clock&>(platform::SystemClock::shared()) : clock_;
  }

  std::unique_ptr<CameraSinkWriter> make() {
    if (GetParam() == Node::fake)
      return std::make_unique<CameraSinkWriter>(
          CameraSinkWriter::Dependencies{[] { return std::vector<std::filesystem::path>{"/dev/video7"}; },
                                         [this](const std::filesystem::path&, int&) {
                                           return std::make_unique<FakeLoopbackDevice>(node_);
                                         },
                                         clock_},
          true);
    return std::make_unique<CameraSinkWriter>(
        CameraSinkWriter::Dependencies{[this] { return std::vector<std::filesystem::path>{realNode_}; },
                                       platform::openSystemV4l2Device, platform::SystemClock::shared()},
        true);
  }

  std::unique_ptr<LoopbackReader> openReader() {
    if (GetParam() == Node::fake) return std::make_unique<FakeLoopbackReader>(node_);
    return std::make_unique<V4l2CaptureReader>(realNode_);
  }

  platform::ManualClock clock_;
  FakeLoopback node_;
  std::filesystem::path realNode_;
};

INSTANTIATE_TEST_SUITE_P(Nodes, CameraSinkConformanceTest, ::testing::Values(Node::fake, Node::real),
                         [](const ::testing::TestParamInfo<Node>& node) {
                           // Gives each run a readable suffix, so the fake or the real node can be
                           // picked with a test filter.
                           return node.param == Node::fake ? "FakeLoopback" : "RealLoopback";
                         });

TEST_P(CameraSinkConformanceTest, AReaderGetsTheFramesInFullHdFittedOverBlack) {
  std::unique_ptr<CameraSinkWriter> writer;
  try {
    writer = make();
  } catch (const MediaFailure& failure) {
    FAIL() << failure.code() << ": the node is no v4l2loopback output labelled \"Orvina Camera\"";
  }
  // A 4:3 picture: fitted into 1920x1080 it is 1440x1080 from column 240, with bars left and right.
  ASSERT_TRUE(writer->send(bgra(640, 480), clock().now()));
  auto reader = openReader();
  std::optional<ReadBack> picture;
  // Each round sends a new frame because the fake reader ignores those written before it was
  // opened. On a real node each read may wait two seconds, so five rounds end after about ten.
  for (int attempt = 0; attempt < 5 && !picture; ++attempt) {
    writer->send(bgra(640, 480), clock().now());  // false while the reader holds every buffer
    picture = reader->read();
  }
  ASSERT_TRUE(picture) << "no frame reached the reader";
  EXPECT_EQ(picture->format.width, 1920u);
  EXPECT_EQ(picture->format.height, 1080u);
  EXPECT_EQ(picture->format.pixelformat, V4L2_PIX_FMT_YUYV);
  // Uses the driver's line length when rows are padded, but at least 3,840 bytes in case it
  // reports less or nothing.
  const std::size_t stride = std::max<std::size_t>(picture->format.bytesperline, 1920 * 2);
  ASSERT_GE(picture->image.size(), stride * 1080);
  // Row 540 is halfway down. The picture covers columns 240 to 1679, so column 100 lies in the
  // left bar, 960 in the centre and 1800 in the right bar.
  const std::size_t middle = 540 * stride;
  const auto& image = picture->image;
  EXPECT_EQ(image[middle + 100 * 2], 16);       // left bar: black luma
  EXPECT_EQ(image[middle + 100 * 2 + 1], 128);  // neutral chroma
  EXPECT_GT(image[middle + 960 * 2], 200);      // the white picture
  EXPECT_EQ(image[middle + 1800 * 2], 16);      // right bar
}

}  // namespace
}  // namespace orvina::video
