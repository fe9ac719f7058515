/*
 * Simulates a V4L2 camera in memory: ioctl requests are answered from plain state, and a pipe
 * stands in for the device's readiness. Each opened device only forwards to the one camera object,
 * so formats, buffers and streaming state are shared between them. A client sets the format,
 * requests buffers, queries and maps them, queues them and starts streaming; the test then calls
 * capture(), which fills a queued buffer, and the client dequeues it. Results are 0 or a positive
 * errno value returned directly, not -1 with errno set.
 */
#include "Support/FakeV4l2Device.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvina::testing {

namespace {

// Spacing of the offsets that QUERYBUF hands out and map() turns back into an index. They are
// tokens, not byte positions: buffer 2 gets 8192 however large the buffers are.
constexpr std::int64_t kPage = 4096;

// Bytes that one picture may take, which becomes the size of each buffer. At 640x480, YUYV gives
// 614400 and NV12 gives 460800.
std::uint32_t frameBytes(std::uint32_t code, std::uint32_t width, std::uint32_t height) {
  switch (code) {
    case V4L2_PIX_FMT_YUYV:
      return width * height * 2;
    case V4L2_PIX_FMT_NV12:
      return width * height * 3 / 2;
    default:
      return width * height * 2;  // room for any compressed picture of this size
  }
}

// Length of a frame interval, so 1/30 gives about 0.033. The denominator must not be zero; S_PARM
// checks the client's value before calling this.
double seconds(const v4l2_fract& f) { return double(f.numerator) / double(f.denominator); }

}  // namespace

// Holds the camera by reference, so the camera must outlive the devices opened on it. Construction
// and destruction keep the camera's open count, which lets a test see whether a client closed its
// device.
class FakeV4l2DeviceImpl final : public platform::V4l2Device {
 public:
  explicit FakeV4l2DeviceImpl(FakeV4l2Camera& camera) : camera_(camera) { ++camera_.openDevices_; }
  ~FakeV4l2DeviceImpl() override { --camera_.openDevices_; }
  int control(unsigned long request, void* argument) override { return camera_.control(request, argument); }
  void* map(std::size_t length, std::int64_t offset) override { return camera_.map(length, offset); }
  void unmap(void* address, std::size_t) override { camera_.unmap(address); }
  int pollDescriptor() const override { return camera_.pipe_[0]; }

 private:
  FakeV4l2Camera& camera_;
};

FakeV4l2Camera::FakeV4l2Camera(Options options) : options_(std::move(options)) {
  // Non-blocking because drain() reads until the pipe is empty and would otherwise hang there.
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // setFormat() falls back to the first format and its first size, so it can only run when both
  // exist.
  if (!options_.formats.empty() && !options_.formats[0].sizes.empty()) {
    v4l2_pix_format pix{};
    pix.pixelformat = options_.formats[0].code;
    pix.width = options_.formats[0].sizes[0].width;
    pix.height = options_.formats[0].sizes[0].height;
    setFormat(pix);
  }
}

FakeV4l2Camera::~FakeV4l2Camera() {
  for (int fd : pipe_) {
    // The writer is already closed and set to -1 after an unplug through poll.
    if (fd >= 0) ::close(fd);
  }
}

std::unique_ptr<platform::V4l2Device> FakeV4l2Camera::open() { return std::make_unique<FakeV4l2DeviceImpl>(*this); }

std::size_t FakeV4l2Camera::queuedBuffers() const {
  return std::size_t(std::count_if(buffers_.begin(), buffers_.end(),
                                   [](const Buffer& b) { return b.state == BufferState::queued; }));
}

// Rewrites the request in place with what was chosen, so the client must read it back. An unknown
// pixel format falls back to the first one listed.
void FakeV4l2Camera::setFormat(v4l2_pix_format& pix) {
  auto format = std::find_if(options_.formats.begin(), options_.formats.end(),
                             [&](const FakeV4l2Format& f) { return f.code == pix.pixelformat; });
  if (format == options_.formats.end()) format = options_.formats.begin();
  // The nearest size by area difference, as drivers pick one.
  const FakeV4l2Size* best = &format->sizes[0];
  const auto distance = [&](const FakeV4l2Size& s) {
    return std::abs(std::int64_t(s.width) * s.height - std::int64_t(pix.width) * pix.height);
  };
  for (const auto& size : format->sizes) {
    // Strictly smaller, so a tie keeps the size listed first. Asking for 1280x720 (921600 pixels)
    // from 640x480 and 1920x1080 picks 640x480, as 614400 is less than 1152000.
    if (distance(size) < distance(*best)) best = &size;
  }
  pix.pixelformat = format->code;
  pix.width = best->width;
  pix.height = best->height;
  pix.field = V4L2_FIELD_NONE;
  pix.bytesperline = format->code == V4L2_PIX_FMT_YUYV ? best->width * 2
                     : format->code == V4L2_PIX_FMT_NV12 ? best->width
                                                         : 0;
  pix.sizeimage = frameBytes(format->code, best->width, best->height);
  format_ = pix;
  // A new format resets the interval, so S_PARM has to come after S_FMT to have a lasting effect.
  if (!best->intervals.empty()) interval_ = best->intervals[0];
}

int FakeV4l2Camera::control(unsigned long request, void* argument) {
  // Counted before the unplugged check, so failed requests count too.
  ++controls_;
  if (unplugged_) return ENODEV;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto& caps = *static_cast<v4l2_capability*>(argument);
      caps = {};
      // The struct was zeroed and one byte is held back, so a long name is cut but stays
      // terminated.
      std::strncpy(reinterpret_cast<char*>(caps.driver), "fake", sizeof caps.driver - 1);
      std::strncpy(reinterpret_cast<char*>(caps.card), options_.card.c_str(), sizeof caps.card - 1);
      std::strncpy(reinterpret_cast<char*>(caps.bus_info), options_.busInfo.c_str(), sizeof caps.bus_info - 1);
      caps.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      caps.capabilities = caps.device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& description = *static_cast<v4l2_fmtdesc*>(argument);
      if (description.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || description.index >= options_.formats.size()) {
        return EINVAL;
      }
      description.pixelformat = options_.formats[description.index].code;
      description.flags = description.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& size = *static_cast<v4l2_frmsizeenum*>(argument);
      const auto format = std::find_if(options_.formats.begin(), options_.formats.end(),
                                       [&](const FakeV4l2Format& f) { return f.code == size.pixel_format; });
      if (format == options_.formats.end() || size.index >= format->sizes.size()) return EINVAL;
      size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size.discrete = {format->sizes[size.index].width, format->sizes[size.index].height};
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& interval = *static_cast<v4l2_frmivalenum*>(argument);
      for (const auto& format : options_.formats) {
        if (format.code != interval.pixel_format) continue;
        for (const auto& size : format.sizes) {
          if (size.width != interval.width || size.height != interval.height) continue;
          if (interval.index >= size.intervals.size()) return EINVAL;
          interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
          interval.discrete = size.intervals[interval.index];
          return 0;
        }
      }
      return EINVAL;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
      auto& format = *static_cast<v4l2_format*>(argument);
      if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
      if (request == VIDIOC_G_FMT) {
        format.fmt.pix = format_;
        return 0;
      }
      // Buffers are sized from the current format when they are requested, so the format stays
      // fixed until REQBUFS with a count of 0 has freed them.
      if (busy_ || streaming_ || !buffers_.empty()) return EBUSY;
      setFormat(format.fmt.pix);
      return 0;
    }
    case VIDIOC_S_PARM: {
      auto& parameters = *static_cast<v4l2_streamparm*>(argument);
      if (parameters.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
      const auto& wanted = parameters.parm.capture.timeperframe;
      for (const auto& format : options_.formats) {
        if (format.code != format_.pixelformat) continue;
        for (const auto& size : format.sizes) {
          // Only intervals of the current format and size are candidates; if there are none, the
          // interval stays as it was and is still reported.
          if (size.width != format_.width || size.height != format_.height || size.intervals.empty()) continue;
          auto best = size.intervals[0];
          for (const auto& candidate : size.intervals) {
            // Compares durations, not rates: for 1/25 s, 1/30 is 0.0067 s away and 1/15 is 0.0267
            // s away, so 1/30 wins. A zero denominator selects the first interval.
            if (wanted.denominator && std::abs(seconds(candidate) - seconds(wanted)) <
                                          std::abs(seconds(best) - seconds(wanted))) {
              best = candidate;
            }
          }
          interval_ = best;
        }
      }
      parameters.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parameters.parm.capture.timeperframe = interval_;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto& request_ = *static_cast<v4l2_requestbuffers*>(argument);
      if (request_.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request_.memory != V4L2_MEMORY_MMAP) return EINVAL;
      if (streaming_) return EBUSY;
      // A count of 0 passes even while busy, since it only releases buffers.
      if (busy_ && request_.count > 0) return EBUSY;
      drain();
      buffers_.clear();
      doneOrder_.clear();
      request_.count = std::min(request_.count, options_.grantedBuffers);
      buffers_.resize(request_.count);
      // The memory is not resized after this, so addresses given out by map() hold until the next
      // REQBUFS.
      for (auto& buffer : buffers_) buffer.memory.assign(format_.sizeimage, 0);
      request_.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto& buffer = *static_cast<v4l2_buffer*>(argument);
      if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.index >= buffers_.size()) return EINVAL;
      buffer.length = std::uint32_t(buffers_[buffer.index].memory.size());
      buffer.m.offset = std::uint32_t(buffer.index * kPage);
      buffer.memory = V4L2_MEMORY_MMAP;
      return 0;
    }
    case VIDIOC_QBUF: {
      auto& buffer = *static_cast<v4l2_buffer*>(argument);
      // A buffer that is already queued, or done but not yet dequeued, is refused. Streaming is
      // not required, so buffers can be queued before STREAMON.
      if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.memory != V4L2_MEMORY_MMAP ||
          buffer.index >= buffers_.size() || buffers_[buffer.index].state != BufferState::dequeued) {
        return EINVAL;
      }
      buffers_[buffer.index].state = BufferState::queued;
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto& buffer = *static_cast<v4l2_buffer*>(argument);
      if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !streaming_) return EINVAL;
      if (doneOrder_.empty()) return EAGAIN;
      const auto index = doneOrder_.front();
      doneOrder_.erase(doneOrder_.begin());
      // Takes one byte for one done buffer, so the descriptor stops being readable once the last
      // one is dequeued.
      char byte = 0;
      (void)::read(pipe_[0], &byte, 1);
      buffers_[index].state = BufferState::dequeued;
      // Replaces the client's whole struct. The index in it can differ from the buffer just
      // released when the test set reportIndex.
      buffer = buffers_[index].reported;
      return 0;
    }
    case VIDIOC_STREAMON:
      if (buffers_.empty()) return EINVAL;
      streaming_ = true;
      return 0;
    case VIDIOC_STREAMOFF:
      streaming_ = false;
      drain();
      // Buffers that were queued must be queued again before a restarted stream can capture.
      for (auto& buffer : buffers_) buffer.state = BufferState::dequeued;
      return 0;
    default:
      return ENOTTY;
  }
}

// Picks the queued buffer with the lowest index, not the one queued first; dequeuing follows
// capture order.
bool FakeV4l2Camera::capture(Capture capture) {
  if (!streaming_ || unplugged_) return false;
  const auto found = std::find_if(buffers_.begin(), buffers_.end(),
                                  [](const Buffer& b) { return b.state == BufferState::queued; });
  if (found == buffers_.end()) return false;
  const auto index = std::size_t(found - buffers_.begin());
  auto& buffer = *found;
  // An image larger than the buffer is cut: 700000 bytes into 614400 stores 614400, which is also
  // the default bytesused. After a shorter image, the rest of the buffer keeps its old contents.
  const auto count = std::min(capture.bytes.size(), buffer.memory.size());
  std::copy_n(capture.bytes.begin(), count, buffer.memory.begin());
  buffer.state = BufferState::done;
  auto& reported = buffer.reported;
  reported = {};
  reported.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  reported.memory = V4L2_MEMORY_MMAP;
  reported.index = capture.reportIndex.value_or(std::uint32_t(index));
  reported.length = std::uint32_t(buffer.memory.size());
  reported.bytesused = capture.bytesUsed.value_or(std::uint32_t(count));
  reported.flags = capture.extraFlags | V4L2_BUF_FLAG_DONE |
                   (options_.monotonicTimestamps ? V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC : V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN);
  // Splits microseconds into the two timeval fields: 1500000 becomes 1 s and 500000 us.
  reported.timestamp.tv_sec = capture.timestampUs / 1'000'000;
  reported.timestamp.tv_usec = capture.timestampUs % 1'000'000;
  reported.field = V4L2_FIELD_NONE;
  doneOrder_.push_back(index);
  signal();
  return true;
}

void FakeV4l2Camera::unplug(bool throughPoll) {
  unplugged_ = true;
  if (throughPoll) {
    ::close(pipe_[1]);
    // Makes signal() and the destructor skip the closed descriptor.
    pipe_[1] = -1;
  } else {
    signal();  // wakes the reader, whose DQBUF then answers ENODEV
  }
}

// The length must equal the full buffer size from QUERYBUF. The address points into memory the
// camera owns, and mapping one buffer twice counts once.
void* FakeV4l2Camera::map(std::size_t length, std::int64_t offset) {
  if (unplugged_ || offset % kPage != 0) return nullptr;
  const auto index = std::size_t(offset / kPage);
  if (index >= buffers_.size() || length != buffers_[index].memory.size()) return nullptr;
  void* address = buffers_[index].memory.data();
  mapped_.insert(address);
  return address;
}

// Only forgets the address and frees nothing, so it also works after an unplug.
void FakeV4l2Camera::unmap(void* address) { mapped_.erase(address); }

void FakeV4l2Camera::signal() {
  if (pipe_[1] < 0) return;
  const char byte = 1;
  (void)::write(pipe_[1], &byte, 1);
}

// Empties the pipe and the done list together, as a leftover byte would report a buffer that is no
// longer there. Buffer states are left to the caller: STREAMOFF resets them and REQBUFS discards
// the buffers.
void FakeV4l2Camera::drain() {
  char bytes[64];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  doneOrder_.clear();
}

// The cameras are not owned and must outlive the opener. Several paths may lead to one camera, and
// an unlisted path gives ENOENT and null.
platform::V4l2DeviceOpener fakeV4l2Opener(std::map<std::filesystem::path, FakeV4l2Camera*> nodes) {
  return [nodes = std::move(nodes)](const std::filesystem::path& path, int& error) -> std::unique_ptr<platform::V4l2Device> {
    const auto found = nodes.find(path);
    if (found == nodes.end()) {
      error = ENOENT;
      return nullptr;
    }
    error = 0;
    return found->second->open();
  };
}

}  // namespace orvina::testing
