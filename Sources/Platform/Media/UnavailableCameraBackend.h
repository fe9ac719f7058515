#pragma once

#include "Platform/Media/CameraBackend.h"

#include <string>
#include <utility>

namespace orvina::platform {

// The cameras of a process that cannot tell which cameras to use (an unusable camera setting): it
// lists none and refuses every open with `reason`, rather than picking some camera on a guess.
// Thread-safe (it holds nothing that changes).
class UnavailableCameraBackend final : public CameraBackend {
 public:
  explicit UnavailableCameraBackend(std::string reason) : reason_(std::move(reason)) {}

  std::vector<PlatformCamera> listCameras() const override { return {}; }
  std::unique_ptr<CameraInput> open(std::string_view, Executor) override {
    throw CameraBackendError(CameraBackendError::Kind::unavailable, reason_);
  }

 private:
  const std::string reason_;
};

}  // namespace orvina::platform
