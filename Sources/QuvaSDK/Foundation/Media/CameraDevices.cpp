#include "QuvaSDK/Foundation/Media/CameraDevices.h"

namespace quva {

namespace {

constexpr std::array<std::string_view, 3> kPositionTexts = {"front", "back", "unspecified"};

// The platform knows no facing: a camera built into the machine counts as facing the user, as does
// the synthetic camera that stands in for it; any other camera is unspecified.
CameraPosition positionOf(orvina::platform::CameraKind kind) {
  switch (kind) {
    case orvina::platform::CameraKind::builtIn:
    case orvina::platform::CameraKind::synthetic:
      return CameraPosition::front;
    case orvina::platform::CameraKind::external:
      break;
  }
  return CameraPosition::unspecified;
}

}  // namespace

std::string_view rawValue(CameraPosition position) { return kPositionTexts[std::size_t(position)]; }

std::optional<CameraPosition> cameraPositionFromRawValue(std::string_view text) {
  for (auto position : kAllCameraPositions) {
    if (rawValue(position) == text) return position;
  }
  return std::nullopt;
}

std::vector<CameraDevice> cameraDevices(const std::vector<orvina::platform::PlatformCamera>& cameras) {
  std::vector<CameraDevice> devices;
  devices.reserve(cameras.size());
  for (const auto& camera : cameras) {
    devices.push_back({camera.id, camera.name, camera.isDefault, positionOf(camera.kind)});
  }
  return devices;
}

std::vector<CameraDevice> availableCameraDevices() {
  return cameraDevices(orvina::platform::listPlatformCameras(orvina::platform::Settings::current()));
}

}  // namespace quva
