#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Media/CameraBackend.h"
#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Foundation/Media/VideoFrameConverter.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace quva {

// The SDK's own camera capture over the platform's camera back-end: it picks a native format by
// the rules of selectFormat(), and hands every captured picture to the frame listener as a tightly
// packed NV12 frame of the requested size (centre crop and scale; a picture that already has that
// size is passed on without a copy). `suppliesRTCVideo` is false: the controller pushes the frames.
//
// Where it runs: every operation is one job on the capture executor (a thread of its own in
// production; the test's io_context in tests), awaited by its caller; frames, camera failures and
// listener calls happen on that executor too, one at a time, so after stop() returns no listener
// runs or starts. A second start() fails and leaves the running capture alone.
class CameraCaptureManager final : public CameraCaptureManaging {
 public:
  struct Selection {
    orvina::platform::CameraFormat format;
    MediaTime frameDuration;
  };

  CameraCaptureManager(std::shared_ptr<orvina::platform::CameraBackend> backend,
                       orvina::platform::Executor captureExecutor);
  ~CameraCaptureManager() override;

  bool suppliesRTCVideo() const override { return false; }
  void setNativePreviewReadyListener(std::function<void()>) override {}
  std::vector<CameraDevice> listCameraDevices() override;
  boost::asio::awaitable<void> start(VideoFormat videoFormat, int frameRate, std::string deviceID,
                                     FrameListener frameListener, ErrorListener errorListener) override;
  boost::asio::awaitable<void> switchCamera(std::string deviceID) override;
  boost::asio::awaitable<void> updateFormat(VideoFormat videoFormat, int frameRate) override;
  boost::asio::awaitable<void> stop() override;

  // The duration that runs `frameRate` within [minimum, maximum], if one is within 0.001 frames per
  // second of it.
  static std::optional<MediaTime> captureFrameDuration(std::int64_t frameRate, MediaTime minimum, MediaTime maximum);
  // Among formats of at most 1920 x 1440 with a 16:9 or 4:3 aspect that can run `frameRate`: 16:9
  // before 4:3, then the larger area, then the earlier. Throws QuvaError "MEDIA_ERROR".
  static Selection selectFormat(const std::vector<orvina::platform::CameraFormat>& formats, std::int64_t frameRate);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quva
