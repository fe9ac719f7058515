#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Media/CameraDevices.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::platform {

// The span of frame durations (seconds per frame) a camera format can run at.
struct CameraFrameDurationRange {
  MediaTime minimum;
  MediaTime maximum;
  friend bool operator==(const CameraFrameDurationRange&, const CameraFrameDurationRange&) = default;
};

// One native format of a camera that the back-end can turn into NV12: its size, its frame-duration
// ranges in the camera's order, and the device's own pixel code (opaque to callers).
struct CameraFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<CameraFrameDurationRange> frameDurations;
  std::uint32_t nativeCode = 0;
  friend bool operator==(const CameraFormat&, const CameraFormat&) = default;
};

// One captured picture: video-range NV12 of the active format's size, tightly packed in a pooled
// buffer that the capture reuses once every holder lets go; `hostTimeUs` is the capture time on the
// monotonic clock (the host clock), in microseconds.
struct CameraFrame {
  PixelBuffer picture;
  std::int64_t hostTimeUs = 0;
};

// Why a camera operation failed. `busy`: another client holds the device.
class CameraBackendError : public std::runtime_error {
 public:
  enum class Kind { unavailable, busy, disconnected, failed };
  CameraBackendError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// One opened camera. Every call, and every handler call, happens on the capture executor given to
// CameraBackend::open(); nothing here is thread-safe. After stopStreaming() returns (or the input
// is destroyed) no handler runs or starts. Destroying the input stops it and closes the device.
class CameraInput {
 public:
  using FrameHandler = std::function<void(CameraFrame frame)>;
  // Called at most once per streaming run, after which the input delivers nothing more.
  using FailureHandler = std::function<void(const CameraBackendError& error)>;

  virtual ~CameraInput() = default;

  virtual const std::vector<CameraFormat>& formats() const = 0;
  // Makes `format` active at `frameDuration`; a running stream is restarted with it. Throws
  // CameraBackendError.
  virtual void configure(const CameraFormat& format, MediaTime frameDuration) = 0;
  // Starts delivering frames of the active format. Throws CameraBackendError.
  virtual void startStreaming(FrameHandler onFrame, FailureHandler onFailure) = 0;
  virtual void stopStreaming() = 0;
  // Captured buffers that could not be used (damaged, or every pooled picture still held).
  virtual std::uint64_t droppedFrames() const = 0;
};

// A source of cameras: the platform's stand-in for the system's capture devices. listCameras() may
// be called from any thread; open() returns an input that lives on `captureExecutor`.
class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  // Enumerated afresh on every call.
  virtual std::vector<PlatformCamera> listCameras() const = 0;
  // Throws CameraBackendError: `unavailable` for an id the listing does not hold.
  virtual std::unique_ptr<CameraInput> open(std::string_view id, Executor captureExecutor) = 0;
};

}  // namespace orvina::platform
