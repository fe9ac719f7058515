#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Media/CameraBackend.h"
#include "Platform/Media/CameraDevices.h"

namespace orvina::platform {

// Cameras on V4L2 capture nodes.
//
// How it works: open() finds the node that the listing names for the id (ids never become paths)
// and enumerates the formats it can turn into NV12 (NV12, YUYV, MJPEG with 4:2:0 or 4:2:2 chroma):
// every ENUM_FMT x ENUM_FRAMESIZES pair with its ENUM_FRAMEINTERVALS ranges. configure() sets the
// format and frame interval and keeps what the driver read back. Streaming maps four buffers
// (fewer if the driver grants fewer) and waits for the node to become readable on the capture
// executor, without polling in a loop. Each dequeued buffer is checked (error flag, index, byte
// count, decoded size, decoder warnings) and converted into a pooled NV12 picture, then queued again
// on every path before the frame is handed on, so no frame points into a driver buffer. A bad buffer
// is dropped and counted (the first of a run is logged); ENODEV, POLLERR or POLLHUP report the
// camera gone, once. Timestamps of the monotonic clock are host time; other buffers take the time of
// their dequeue from `clock`.
//
// listCameras() is thread-safe; the inputs live on the executor given to open().
class V4l2CameraBackend final : public CameraBackend {
 public:
  static constexpr std::uint32_t kRequestedBuffers = 4;
  static constexpr std::size_t kPictureBuffers = 6;

  V4l2CameraBackend(V4l2Directories directories, const Clock& clock);

  std::vector<PlatformCamera> listCameras() const override;
  std::unique_ptr<CameraInput> open(std::string_view id, Executor captureExecutor) override;

 private:
  const V4l2Directories directories_;
  const Clock& clock_;
};

}  // namespace orvina::platform
