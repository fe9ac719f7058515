#pragma once

#include "OrvinaQuvaVideo/Output/CameraSinkWriting.h"
#include "Platform/Media/V4l2Device.h"
#include "Platform/Media/YuyvFit.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace orvina::video {

// The sizes the virtual camera offers and how a frame picks one.
struct CameraVideoFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const CameraVideoFormat&, const CameraVideoFormat&) = default;
};

namespace camera_spec {
// The loopback node we feed: its driver and the card name it was created with.
inline constexpr std::string_view kDriver = "v4l2 loopback";
inline constexpr std::string_view kCard = "Orvina Camera";
inline constexpr std::int32_t kMaximumEdge = 2560;
inline constexpr std::int64_t kMaximumPixels = 3'686'400;
inline constexpr double kMaximumAgeSeconds = 0.5;
inline constexpr std::uint32_t kBuffers = 3;
// 1920x1080 or 1080x1920 when HD is preferred or the frame is larger than 1280; else 1280x720 or
// 720x1280.
CameraVideoFormat outputFormat(std::int32_t width, std::int32_t height, bool preferHD);
}  // namespace camera_spec

// Feeds the system's virtual camera: a v4l2loopback OUTPUT node labelled "Orvina Camera". How it
// works: the node's format follows the frames' orientation and size class (set with S_FMT, read
// back, streams restarted on a change); three mmap buffers take frames fitted over black as YUYV;
// a buffer goes back to us when the driver hands it back (DQBUF, asked once per queued buffer: the
// v4l2loopback module answers every time), and a frame finding none free is dropped. Thread-safe:
// one mutex makes send, clear and close exclusive. Failures are MediaFailure.
class CameraSinkWriter final : public CameraSinkWriting {
 public:
  struct Dependencies {
    // The video nodes to look at, in order.
    std::function<std::vector<std::filesystem::path>()> nodes;
    platform::V4l2DeviceOpener open;
    const platform::Clock& clock;
  };

  // The kernel's /dev/video* nodes in number order.
  static std::vector<std::filesystem::path> systemNodes();

  // Throws MediaFailure: "camera_not_registered" without the node, "camera_sink_missing" when it
  // cannot take video output by streaming.
  CameraSinkWriter(Dependencies dependencies, bool preferHD);
  ~CameraSinkWriter() override;

  bool send(const platform::PixelBuffer& frame, platform::Clock::TimePoint receivedAt) override;
  void clear() override;
  void close() override;

  std::optional<CameraVideoFormat> activeFormat() const;

 private:
  struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    bool queued = false;
  };

  void configure(CameraVideoFormat format);  // under lock_
  void stopStream();                         // under lock_
  void reclaim();                            // under lock_

  const platform::Clock& clock_;
  const bool preferHD_;
  mutable std::mutex lock_;
  std::unique_ptr<platform::V4l2Device> device_;
  std::vector<Buffer> buffers_;
  std::optional<CameraVideoFormat> activeFormat_;
  std::uint32_t stride_ = 0;
  std::uint32_t imageBytes_ = 0;
  bool running_ = false;
  bool closed_ = false;
  platform::YuyvFitter fitter_;
};

}  // namespace orvina::video
