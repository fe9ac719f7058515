#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace orvina::platform {

// One open V4L2 device node, reduced to the calls that capture and output need: ioctl, mmap and
// munmap of driver buffers, and a descriptor to wait on (readable when a buffer is done; POLLERR or
// POLLHUP once the device is gone). The seam between our V4L2 code and the kernel, so that tests
// can put a device written from the UAPI documentation in its place.
//
// Not thread-safe: one owner at a time. Closing happens in the destructor.
class V4l2Device {
 public:
  virtual ~V4l2Device() = default;

  // The ioctl `request` with `argument`; 0 on success, else the errno value (EINTR is retried).
  virtual int control(unsigned long request, void* argument) = 0;
  // Maps `length` bytes of the driver buffer at `offset` for reading and writing; null on failure.
  virtual void* map(std::size_t length, std::int64_t offset) = 0;
  virtual void unmap(void* address, std::size_t length) = 0;
  // Stays owned by the device.
  virtual int pollDescriptor() const = 0;
};

// Opens the node at `path` for reading and writing without blocking; null with `error` (an errno
// value) when it cannot be opened or is no character device.
using V4l2DeviceOpener = std::function<std::unique_ptr<V4l2Device>(const std::filesystem::path& path, int& error)>;

// The kernel's device nodes.
std::unique_ptr<V4l2Device> openSystemV4l2Device(const std::filesystem::path& path, int& error);

// A mapped driver buffer, unmapped when it goes.
class V4l2Mapping {
 public:
  V4l2Mapping() = default;
  V4l2Mapping(V4l2Device& device, void* address, std::size_t length)
      : device_(&device), address_(address), length_(length) {}
  V4l2Mapping(V4l2Mapping&& other) noexcept { *this = std::move(other); }
  V4l2Mapping& operator=(V4l2Mapping&& other) noexcept;
  V4l2Mapping(const V4l2Mapping&) = delete;
  V4l2Mapping& operator=(const V4l2Mapping&) = delete;
  ~V4l2Mapping() { reset(); }

  void reset();
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
  std::size_t length() const { return length_; }

 private:
  V4l2Device* device_ = nullptr;
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace orvina::platform
