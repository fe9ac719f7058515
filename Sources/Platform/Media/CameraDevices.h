#pragma once

#include "Platform/Media/V4l2Device.h"
#include "Platform/Settings/Settings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::platform {

enum class CameraKind { builtIn, external, synthetic };

// One camera this machine offers, as the platform sees it. `id` is stable across listings and
// plugging order (derived from the device's bus position), never a path.
struct PlatformCamera {
  std::string id;
  std::string name;
  bool isDefault = false;
  CameraKind kind = CameraKind::external;
  friend bool operator==(const PlatformCamera&, const PlatformCamera&) = default;
};

inline constexpr std::string_view kSyntheticCameraId = "synthetic-camera";
inline constexpr std::string_view kSyntheticCameraName = "Synthetic Test Camera";

// The cameras of this process: only the synthetic camera when `settings.syntheticCamera` is on,
// otherwise the V4L2 capture devices. Enumerated afresh on every call.
std::vector<PlatformCamera> listPlatformCameras(const Settings& settings);

// Where the V4L2 listing looks and how it opens nodes; tests point it elsewhere.
struct V4l2Directories {
  std::filesystem::path devices = "/dev";
  std::filesystem::path sysfs = "/sys/class/video4linux";
  V4l2DeviceOpener open = openSystemV4l2Device;
};

// The V4L2 nodes that can capture video (output-only and metadata nodes are left out), in node
// number order; the first is the default. Ids are "v4l2:" + the bus position, with "#2", "#3"...
// added for further capture nodes of one device. Unreadable nodes are skipped.
std::vector<PlatformCamera> listV4l2Cameras(const V4l2Directories& directories = {});

// The device node of the camera with `id`, found by listing again; none when no camera has it.
// The path comes from the listing, never from `id`.
std::optional<std::filesystem::path> findV4l2CameraNode(std::string_view id, const V4l2Directories& directories = {});

}  // namespace orvina::platform
