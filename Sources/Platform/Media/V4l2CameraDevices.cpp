/*
 * Scans a device directory for nodes that can stream captured video and turns them into camera
 * records. captureNodes() gathers what probe() accepts, ordered by node number, and listing()
 * derives ids and the default camera from that order. Both the public list and the id lookup go
 * through listing(), so they agree on ids as long as the same nodes are present. Nothing is
 * cached: each call opens and queries the nodes again.
 */
#include "Platform/Media/CameraDevices.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace orvina::platform {

namespace {

struct CaptureNode {
  int number = 0;
  std::filesystem::path path;
  std::string busInfo;
  std::string card;
  CameraKind kind = CameraKind::external;
};

// Stops at the first NUL or at `size`, so a field the driver filled to the brim is not read past
// its end.
std::string fixedText(const __u8* bytes, std::size_t size) {
  const auto* end = std::find(bytes, bytes + size, 0);
  return std::string(reinterpret_cast<const char*>(bytes), reinterpret_cast<const char*>(end));
}

// "video12" -> 12; none for other names.
std::optional<int> nodeNumber(const std::string& name) {
  if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return std::nullopt;
  int number = 0;
  for (char c : name.substr(5)) {
    // The bound is tested before the multiplication, so `number` never exceeds 1000009 and a long
    // run of digits cannot overflow it.
    if (c < '0' || c > '9' || number > 100000) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

// Built in when the USB port the device hangs off is marked fixed (the firmware's word for an
// internal port); every other camera counts as external.
CameraKind kindFromSysfs(const V4l2Directories& directories, const std::string& nodeName) {
  std::error_code error;
  const auto device = std::filesystem::canonical(directories.sysfs / nodeName / "device", error);
  if (error) return CameraKind::external;
  // canonical() has resolved the sysfs link, so parent_path() is the real parent device; a USB
  // interface has its port attribute there. The first file that yields a word decides.
  for (const auto& candidate : {device / "removable", device.parent_path() / "removable"}) {
    std::ifstream file(candidate);
    std::string word;
    if (file >> word) return word == "fixed" ? CameraKind::builtIn : CameraKind::external;
  }
  return CameraKind::external;
}

std::optional<CaptureNode> probe(const V4l2Directories& directories, const std::filesystem::directory_entry& entry) {
  const auto name = entry.path().filename().string();
  const auto number = nodeNumber(name);
  if (!number) return std::nullopt;
  int error = 0;
  const auto device = directories.open ? directories.open(entry.path(), error) : nullptr;
  if (!device) return std::nullopt;
  v4l2_capability capability{};
  if (device->control(VIDIOC_QUERYCAP, &capability) != 0) return std::nullopt;
  // `capabilities` covers the whole physical device, `device_caps` this node alone. Without the
  // distinction, a camera's metadata node would pass as a capture node.
  const auto caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) || !(caps & V4L2_CAP_STREAMING)) {
    return std::nullopt;
  }
  CaptureNode node;
  node.number = *number;
  node.path = entry.path();
  node.busInfo = fixedText(capability.bus_info, sizeof capability.bus_info);
  node.card = fixedText(capability.card, sizeof capability.card);
  node.kind = kindFromSysfs(directories, name);
  // The bus text becomes the id, so a blank one is replaced by the card name.
  if (node.busInfo.empty()) node.busInfo = node.card;
  return node;
}

std::vector<CaptureNode> captureNodes(const V4l2Directories& directories) {
  std::vector<CaptureNode> nodes;
  std::error_code error;
  // A missing directory or a failed step ends the loop and keeps the nodes found so far.
  for (std::filesystem::directory_iterator it(directories.devices, error), end; !error && it != end;
       it.increment(error)) {
    if (auto node = probe(directories, *it)) nodes.push_back(std::move(*node));
  }
  // Directory order is unspecified; sorting by number keeps suffixes and the default repeatable,
  // with video2 ahead of video10.
  std::ranges::sort(nodes, {}, &CaptureNode::number);
  return nodes;
}

// Pairs each node with its camera record, ids disambiguated in node order.
std::vector<std::pair<CaptureNode, PlatformCamera>> listing(const V4l2Directories& directories) {
  std::vector<std::pair<CaptureNode, PlatformCamera>> cameras;
  std::map<std::string, int> seen;
  for (auto& node : captureNodes(directories)) {
    // Two nodes on bus "usb-1" become "v4l2:usb-1" and "v4l2:usb-1#2".
    const int occurrence = ++seen[node.busInfo];
    PlatformCamera camera;
    camera.id = "v4l2:" + node.busInfo + (occurrence > 1 ? "#" + std::to_string(occurrence) : "");
    camera.name = node.card;
    camera.isDefault = cameras.empty();
    camera.kind = node.kind;
    // `node` is moved from last, since the record above is built from its fields.
    cameras.emplace_back(std::move(node), std::move(camera));
  }
  return cameras;
}

}  // namespace

std::vector<PlatformCamera> listV4l2Cameras(const V4l2Directories& directories) {
  std::vector<PlatformCamera> cameras;
  for (auto& [node, camera] : listing(directories)) cameras.push_back(std::move(camera));
  return cameras;
}

std::optional<std::filesystem::path> findV4l2CameraNode(std::string_view id, const V4l2Directories& directories) {
  for (auto& [node, camera] : listing(directories)) {
    if (camera.id == id) return node.path;
  }
  return std::nullopt;
}

std::vector<PlatformCamera> listPlatformCameras(const Settings& settings) {
  // The synthetic camera replaces the real ones, so no device node is opened here.
  if (settings.syntheticCamera) {
    return {PlatformCamera{std::string(kSyntheticCameraId), std::string(kSyntheticCameraName), true,
                           CameraKind::synthetic}};
  }
  return listV4l2Cameras();
}

}  // namespace orvina::platform
