#pragma once

#include "OrvinaQuvaVideo/Camera/NativeCaptureState.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Media/CameraBackend.h"
#include "QuvaSDK/Media/External/RealtimeExternalVideoSource.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::video {

// The user's camera as the SDK's external video source. How it works: the camera back-end delivers
// NV12 frames on the input queue (a strand), a one-slot mailbox keeps only the newest frame when the
// queue falls behind, the capture state renders it to the output size and appends it to the delay
// line, and the line's published frames go to the SDK's sink and, at most every 75 ms, to the
// analysis callback. Without a sink (the camera preview) frames only feed the analysis callback.
//
// start(), stop() and beginCapture() run on the main thread; the camera input, the mailbox and the
// delay line live on the input queue. After stop() returns no frame reaches the sink or the
// analysis callback until capture begins again. Call stop() before letting go of a source that
// captured.
class NativeCameraSource final : public quva::RealtimeExternalVideoSource,
                                 public std::enable_shared_from_this<NativeCameraSource> {
 public:
  // The name of our own virtual camera: it looks like a camera but we feed it, so it is never offered.
  static constexpr std::string_view kOwnCameraName = "Orvina Camera";
  static constexpr std::string_view kDefaultCameraId = "default";
  static constexpr std::int32_t kPreferredWidth = 1920;
  static constexpr std::int32_t kPreferredHeight = 1080;
  static constexpr std::int64_t kFrameRate = 30;

  struct Dependencies {
    platform::CameraBackend& cameras;
    platform::IoContextStrand queue;  // the input queue
    platform::H264CodecProvider& codecs;
    const platform::Clock& clock;
    platform::Sleeper& sleeper;
  };

  // `cameraId` is "default" or the id of one of devices(). Throws NativeVideoFailure(frameFailed)
  // when the renderer cannot be made for the size.
  static std::shared_ptr<NativeCameraSource> make(Dependencies dependencies, std::string cameraId, std::int32_t width,
                                                  std::int32_t height,
                                                  quva::RealtimeVideoEncoderPreference encoderPreference,
                                                  NativeCaptureState::Analysis analysis,
                                                  NativeInputDelay::Failure failure);

  quva::RealtimeVideoFormat videoFormat() const override { return format_; }
  bool hasAudio() const override { return false; }
  // Keeps `sink` (replacing an earlier one, and kept when capture fails), then begins capture.
  boost::asio::awaitable<void> start(std::shared_ptr<quva::RealtimeExternalFrameSink> sink) override;
  // Drops the sink, stops the camera, closes the delay line. Never fails; a capture start still in
  // progress fails with captureFailed.
  boost::asio::awaitable<void> stop() override;

  // Opens the camera and starts streaming, without touching the sink; at once when running. Throws
  // NativeVideoFailure(captureFailed) for an unknown or own camera, a stop meanwhile, or a camera
  // without formats; CameraBackendError as the camera raised it.
  boost::asio::awaitable<void> beginCapture();

  // The cameras offered: the back-end's listing without our own virtual camera.
  static std::vector<platform::PlatformCamera> devices(const platform::CameraBackend& cameras);
  // The format capture asks for: 1920x1080 when offered, else the first. None for no formats.
  static const platform::CameraFormat* preferredFormat(const std::vector<platform::CameraFormat>& formats);
  // The host's "cameras" rows: the default camera first as "default", then every device.
  static json::Json list(const platform::CameraBackend& cameras);

  // Main thread. {"width", "height"} of the captured format once capture started, else empty.
  json::Json sourceGeometry() const { return sourceGeometry_; }
  bool running() const { return running_; }
  NativeCaptureState& state() const { return *state_; }
  // Camera frames the renderer could not process (each dropped alone). Input queue.
  std::uint64_t failedFrames() const { return failedFrames_; }

 private:
  NativeCameraSource(Dependencies dependencies, std::string cameraId, quva::RealtimeVideoFormat format,
                     std::shared_ptr<NativeCaptureState> state);

  std::optional<platform::PlatformCamera> chooseCamera() const;
  // Input queue: opens, configures and starts the camera; returns the active format's size.
  std::pair<std::int32_t, std::int32_t> openOnQueue(const platform::PlatformCamera& camera, std::uint64_t lifecycle);
  void closeOnQueue();
  // On the input queue: stops the camera and, for a stop, closes the delay line.
  static boost::asio::awaitable<void> closeTask(std::shared_ptr<NativeCameraSource> source, bool closeDelay = false);
  void received(platform::CameraFrame frame);
  void drainMailbox();

  platform::CameraBackend& cameras_;
  platform::IoContextStrand queue_;
  const std::string cameraId_;
  const quva::RealtimeVideoFormat format_;
  const std::shared_ptr<NativeCaptureState> state_;

  // Main thread (the lifecycle is read on the queue too).
  std::atomic<std::uint64_t> lifecycle_ = 0;
  bool running_ = false;
  json::Json sourceGeometry_ = json::Json::object();

  // Input queue.
  std::unique_ptr<platform::CameraInput> input_;
  std::uint64_t captureRun_ = 0;
  std::optional<platform::PixelBuffer> mailbox_;
  bool drainPosted_ = false;
  std::uint64_t failedFrames_ = 0;
};

}  // namespace orvina::video
