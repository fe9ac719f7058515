#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Media/CameraBackend.h"

namespace orvina::platform {

// The synthetic camera as a camera back-end: one camera (kSyntheticCameraId) drawing the test
// pattern at 1920x1080, 1280x720 or 640x480 (or any other even size it is configured with), 1 to 60
// frames per second, timed by the injected clock
// and sleeper. Its inputs live on the executor given to open().
class SyntheticCameraBackend final : public CameraBackend {
 public:
  SyntheticCameraBackend(const Clock& clock, Sleeper& sleeper) : clock_(clock), sleeper_(sleeper) {}

  std::vector<PlatformCamera> listCameras() const override;
  std::unique_ptr<CameraInput> open(std::string_view id, Executor captureExecutor) override;

 private:
  const Clock& clock_;
  Sleeper& sleeper_;
};

// The cameras of this process: the synthetic camera when the setting asks for it, else V4L2.
std::shared_ptr<CameraBackend> makePlatformCameraBackend(const Settings& settings, const Clock& clock,
                                                         Sleeper& sleeper);

}  // namespace orvina::platform
