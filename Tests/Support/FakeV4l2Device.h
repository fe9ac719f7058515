#pragma once

// A V4L2 capture device behind the V4l2Device seam, written from the kernel's V4L2 UAPI pages:
// enumerations end with EINVAL past their last index; S_FMT adjusts to the nearest size it has and
// S_PARM to the nearest interval, and both report what they chose; S_FMT and REQBUFS refuse with
// EBUSY while buffers are allocated or streaming, or while another client holds the device (busy());
// REQBUFS may grant fewer buffers than asked; STREAMOFF returns every buffer to the dequeued state and
// loses captured but undequeued images; DQBUF answers EAGAIN (non-blocking) when none is done;
// after unplug() every ioctl answers ENODEV. The poll descriptor is a pipe that is readable while a
// done buffer waits; unplugging through poll closes its writer (POLLHUP).
//
// A FakeV4l2Camera is the device's state and the test's handle; every node opened through its
// opener shares it. Single test thread.

#include "Platform/Media/V4l2Device.h"

#include <linux/videodev2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvina::testing {

struct FakeV4l2Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<v4l2_fract> intervals;  // discrete, in the device's order
};

struct FakeV4l2Format {
  std::uint32_t code = 0;  // V4L2_PIX_FMT_...
  std::vector<FakeV4l2Size> sizes;
};

class FakeV4l2Camera {
 public:
  struct Options {
    std::string card = "Fake Camera";
    std::string busInfo = "usb-0000:00:14.0-1";
    std::vector<FakeV4l2Format> formats;
    std::uint32_t grantedBuffers = 4;  // REQBUFS grants at most this many
    bool monotonicTimestamps = true;
  };

  explicit FakeV4l2Camera(Options options);
  ~FakeV4l2Camera();
  FakeV4l2Camera(const FakeV4l2Camera&) = delete;
  FakeV4l2Camera& operator=(const FakeV4l2Camera&) = delete;

  // Opens a device over this camera's state.
  std::unique_ptr<platform::V4l2Device> open();

  // What the driver hands back with one captured image. Unset fields take the natural values.
  struct Capture {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> bytesUsed;     // default: bytes.size()
    std::optional<std::uint32_t> reportIndex;   // default: the buffer's own index
    std::uint32_t extraFlags = 0;               // such as V4L2_BUF_FLAG_ERROR
    std::int64_t timestampUs = 0;
  };
  // Fills the first queued buffer and marks it done; false when none is queued (or not streaming).
  bool capture(Capture capture);

  void setBusy(bool busy) { busy_ = busy; }
  // Gone: ENODEV from now on; through poll also closes the pipe's writer.
  void unplug(bool throughPoll);

  // Observation.
  std::size_t openDevices() const { return openDevices_; }
  std::size_t mappedBuffers() const { return mapped_.size(); }
  std::size_t allocatedBuffers() const { return buffers_.size(); }
  std::size_t queuedBuffers() const;
  bool streaming() const { return streaming_; }
  std::size_t controlCount() const { return controls_; }
  const v4l2_pix_format& format() const { return format_; }
  v4l2_fract interval() const { return interval_; }

 private:
  friend class FakeV4l2DeviceImpl;
  enum class BufferState { dequeued, queued, done };
  struct Buffer {
    std::vector<std::uint8_t> memory;
    BufferState state = BufferState::dequeued;
    v4l2_buffer reported{};
  };

  int control(unsigned long request, void* argument);
  void* map(std::size_t length, std::int64_t offset);
  void unmap(void* address);
  void setFormat(v4l2_pix_format& pix);
  void signal();
  void drain();

  Options options_;
  int pipe_[2] = {-1, -1};
  bool busy_ = false;
  bool unplugged_ = false;
  bool streaming_ = false;
  v4l2_pix_format format_{};
  v4l2_fract interval_{1, 30};
  std::vector<Buffer> buffers_;
  std::vector<std::size_t> doneOrder_;
  std::set<void*> mapped_;
  std::size_t openDevices_ = 0;
  std::size_t controls_ = 0;
};

// An opener for the listing and the back-end: each node path maps to a camera; other paths fail.
platform::V4l2DeviceOpener fakeV4l2Opener(std::map<std::filesystem::path, FakeV4l2Camera*> nodes);

}  // namespace orvina::testing
