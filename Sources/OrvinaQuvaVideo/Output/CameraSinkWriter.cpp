/*
 * Finds the loopback node by its driver and card name, then writes frames to it through
 * memory-mapped V4L2 buffers. Streaming starts with the first accepted frame, not in the
 * constructor: send() calls configure(), which returns at once while the stream runs in the wanted
 * format and otherwise rebuilds it. Each frame then passes through reclaim(), the search for an
 * unqueued buffer, the fitter and QBUF. The private steps share buffers_, running_ and the sizes
 * the driver agreed to, and rely on their caller holding lock_. clear() keeps the device for a
 * later restart, while close() gives it up.
 */
#include "OrvinaQuvaVideo/Output/CameraSinkWriter.h"

#include "OrvinaQuvaVideo/Output/MediaFailure.h"

#include <linux/videodev2.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

namespace orvina::video {

namespace {

// The capability names are fixed-size arrays, so the search for the terminator is bounded by the
// array's size. The view points into the caller's struct and must not outlive it.
std::string_view text(const __u8* field, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(field);
  return {begin, strnlen(begin, size)};
}

}  // namespace

CameraVideoFormat camera_spec::outputFormat(std::int32_t width, std::int32_t height, bool preferHD) {
  // The limit is exclusive: a 720x1280 frame without the HD preference stays at 720x1280, but
  // 1281x720 moves up to 1920x1080. Square frames count as landscape in both branches.
  if (preferHD || std::max(width, height) > 1280)
    return width < height ? CameraVideoFormat{1080, 1920} : CameraVideoFormat{1920, 1080};
  return width >= height ? CameraVideoFormat{1280, 720} : CameraVideoFormat{720, 1280};
}

std::vector<std::filesystem::path> CameraSinkWriter::systemNodes() {
  std::vector<std::pair<int, std::filesystem::path>> numbered;
  std::error_code error;
  // Passing the error code makes an unreadable directory give an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    const auto name = entry.path().filename().string();
    // A bare "video" has to go here, because the digit test accepts an empty suffix and std::stoi
    // would then throw.
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    numbered.emplace_back(std::stoi(name.substr(5)), entry.path());
  }
  // Sorting on the number puts video2 before video10, which a sort of the names would reverse.
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::filesystem::path> nodes;
  for (auto& [number, path] : numbered) nodes.push_back(std::move(path));
  return nodes;
}

CameraSinkWriter::CameraSinkWriter(Dependencies dependencies, bool preferHD)
    : clock_(dependencies.clock), preferHD_(preferHD) {
  std::uint32_t caps = 0;
  for (const auto& node : dependencies.nodes ? dependencies.nodes() : systemNodes()) {
    int error = 0;
    auto device = dependencies.open(node, error);
    if (!device) continue;  // another client's node we may not open, or gone meanwhile
    v4l2_capability capability{};
    if (device->control(VIDIOC_QUERYCAP, &capability) != 0) continue;
    if (text(capability.driver, sizeof capability.driver) != camera_spec::kDriver ||
        text(capability.card, sizeof capability.card) != camera_spec::kCard)
      continue;
    // When the driver sets the DEVICE_CAPS flag, capabilities describes the whole device and
    // device_caps this one node, so the node's own set is preferred.
    caps = capability.capabilities & V4L2_CAP_DEVICE_CAPS ? capability.device_caps : capability.capabilities;
    device_ = std::move(device);
    break;
  }
  if (!device_) throw MediaFailure(media_failure::kNotRegistered);
  // The search has already ended at the first node with matching names, so a match that lacks
  // output or streaming fails here and later nodes are not tried.
  if (!(caps & V4L2_CAP_VIDEO_OUTPUT) || !(caps & V4L2_CAP_STREAMING)) {
    device_.reset();
    throw MediaFailure(media_failure::kSinkMissing);
  }
}

CameraSinkWriter::~CameraSinkWriter() { close(); }

std::optional<CameraVideoFormat> CameraSinkWriter::activeFormat() const {
  std::lock_guard guard(lock_);
  return activeFormat_;
}

// Replaces the stream when the format differs. The old buffers are released before S_FMT because a
// driver may refuse a new format while buffers are allocated. running_ stays false on each failure
// path, so the next send() makes a fresh attempt.
void CameraSinkWriter::configure(CameraVideoFormat format) {
  if (running_) {
    // This comparison counts only while running, since activeFormat_ keeps its value after
    // clear().
    if (activeFormat_ == format) return;
    stopStream();
  }
  v4l2_format requested{};
  requested.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  requested.fmt.pix.width = std::uint32_t(format.width);
  requested.fmt.pix.height = std::uint32_t(format.height);
  requested.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  requested.fmt.pix.field = V4L2_FIELD_NONE;
  requested.fmt.pix.bytesperline = std::uint32_t(format.width) * 2;
  requested.fmt.pix.sizeimage = requested.fmt.pix.bytesperline * std::uint32_t(format.height);
  requested.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  // A reader holding another format makes the driver refuse (EBUSY) or answer with its own.
  if (device_->control(VIDIOC_S_FMT, &requested) != 0 || requested.fmt.pix.width != std::uint32_t(format.width) ||
      requested.fmt.pix.height != std::uint32_t(format.height) ||
      requested.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV)
    throw MediaFailure(media_failure::kFormatUnsupported);
  // The driver may pad its rows, so its answer is used unless it is below the packed size. For
  // 1280x720 the packed stride is 2560 and the image 1,843,200 bytes; a driver answering 2624
  // raises the image to at least 1,889,280.
  stride_ = std::max(requested.fmt.pix.bytesperline, std::uint32_t(format.width) * 2);
  imageBytes_ = std::max(requested.fmt.pix.sizeimage, stride_ * std::uint32_t(format.height));

  v4l2_requestbuffers request{};
  request.count = camera_spec::kBuffers;
  request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  request.memory = V4L2_MEMORY_MMAP;
  // The driver writes back how many buffers it granted, which can differ from the number asked
  // for, so the loop below follows request.count.
  if (device_->control(VIDIOC_REQBUFS, &request) != 0 || request.count == 0)
    throw MediaFailure(media_failure::kQueueFailed);
  buffers_.clear();
  for (std::uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    void* address = nullptr;
    // The address stays null when the query fails or the buffer is too short for one image, and
    // both cases end in the same cleanup, which unmaps the buffers recorded so far.
    if (device_->control(VIDIOC_QUERYBUF, &buffer) == 0 && buffer.length >= imageBytes_)
      address = device_->map(buffer.length, buffer.m.offset);
    if (!address) {
      stopStream();
      throw MediaFailure(media_failure::kQueueFailed);
    }
    buffers_.push_back({static_cast<std::uint8_t*>(address), buffer.length, false});
  }
  int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  if (device_->control(VIDIOC_STREAMON, &type) != 0) {
    stopStream();
    throw MediaFailure(media_failure::kStartFailed);
  }
  activeFormat_ = format;
  // Set last, so that a stopStream() from the failure paths above skips STREAMOFF for a stream
  // that never started.
  running_ = true;
}

// Also serves as the cleanup for a half-finished configure(). The order matters: streaming stops
// first, then the mappings go, then the driver is asked to free its buffers, which it may refuse
// while they are mapped. Results are ignored, so the local state is reset whatever the driver
// answers.
void CameraSinkWriter::stopStream() {
  if (running_) {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    device_->control(VIDIOC_STREAMOFF, &type);
  }
  for (const auto& buffer : buffers_) device_->unmap(buffer.data, buffer.length);
  buffers_.clear();
  // The count is left at zero, which in V4L2 means freeing the buffers.
  v4l2_requestbuffers release{};
  release.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  release.memory = V4L2_MEMORY_MMAP;
  device_->control(VIDIOC_REQBUFS, &release);
  running_ = false;
}

void CameraSinkWriter::reclaim() {
  // A driver that follows the V4L2 pages hands back only the buffers its reader is done with and
  // answers EAGAIN after them, but the v4l2loopback module never holds a buffer back: its DQBUF
  // always answers. So ask at most once per buffer we have queued, never until refused.
  for (auto held = std::count_if(buffers_.begin(), buffers_.end(), [](const Buffer& b) { return b.queued; });
       held > 0; --held) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    // The index comes from the driver, so it is checked before it is used to reach into buffers_.
    if (device_->control(VIDIOC_DQBUF, &buffer) != 0 || buffer.index >= buffers_.size()) return;
    buffers_[buffer.index].queued = false;
  }
}

bool CameraSinkWriter::send(const platform::PixelBuffer& frame, platform::Clock::TimePoint receivedAt) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  const double age = std::chrono::duration<double>(clock_.now() - receivedAt).count();
  // A time of receipt in the future gives a negative age and is dropped like a stale frame. This
  // comes before the size check, so a stale frame of a bad size returns false and does not throw.
  if (!std::isfinite(age) || age < 0 || age > camera_spec::kMaximumAgeSeconds) return false;
  const std::int32_t w = frame.width();
  const std::int32_t h = frame.height();
  // Both limits are needed: 2560x1440 is exactly 3,686,400 pixels and passes, while 2560x2560 has
  // valid edges but too many pixels.
  if (w < 1 || h < 1 || w > camera_spec::kMaximumEdge || h > camera_spec::kMaximumEdge ||
      std::int64_t(w) * h > camera_spec::kMaximumPixels)
    throw MediaFailure(media_failure::kPacketInvalid);
  const auto format = camera_spec::outputFormat(w, h, preferHD_);
  // Must come before reclaim() and the search, because it can replace the whole of buffers_.
  configure(format);
  reclaim();
  auto free = std::find_if(buffers_.begin(), buffers_.end(), [](const Buffer& b) { return !b.queued; });
  if (free == buffers_.end()) return false;  // the reader is behind: drop rather than queue
  // A frame that cannot be fitted leaves the buffer unqueued, so the next frame can take it.
  if (!fitter_.fit(frame, free->data, free->length, std::int32_t(stride_), format.width, format.height))
    return false;

  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  buffer.memory = V4L2_MEMORY_MMAP;
  // The position equals the driver's index because configure() appends the buffers in index order.
  buffer.index = std::uint32_t(free - buffers_.begin());
  buffer.bytesused = imageBytes_;
  buffer.field = V4L2_FIELD_NONE;
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(receivedAt.time_since_epoch()).count();
  // V4L2 takes seconds and microseconds apart: 12,345,678 becomes 12 s and 345,678 us.
  buffer.timestamp.tv_sec = since / 1'000'000;
  buffer.timestamp.tv_usec = since % 1'000'000;
  if (device_->control(VIDIOC_QBUF, &buffer) != 0) throw MediaFailure(media_failure::kSampleFailed);
  // Marked only after QBUF succeeded, so a refused buffer remains free and is not counted by
  // reclaim().
  free->queued = true;
  return true;
}

void CameraSinkWriter::clear() {
  std::lock_guard guard(lock_);
  if (closed_ || !running_) return;
  stopStream();
}

void CameraSinkWriter::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  // The stream is stopped while the device still exists, since stopStream() sends its requests
  // through device_.
  if (device_) stopStream();
  activeFormat_.reset();
  device_.reset();
}

}  // namespace orvina::video
