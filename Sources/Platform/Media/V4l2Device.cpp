/*
 * Implements the device interface on plain system calls and the move and release logic of buffer
 * mappings. The opener hands out a device only for a character node, and that device then owns the
 * descriptor until it is destroyed. A mapping keeps a bare pointer to its device, so it must be
 * released before the device goes.
 */
#include "Platform/Media/V4l2Device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvina::platform {

namespace {

class SystemV4l2Device final : public V4l2Device {
 public:
  explicit SystemV4l2Device(int fd) : fd_(fd) {}
  ~SystemV4l2Device() override { ::close(fd_); }
  SystemV4l2Device(const SystemV4l2Device&) = delete;
  SystemV4l2Device& operator=(const SystemV4l2Device&) = delete;

  int control(unsigned long request, void* argument) override {
    int status = 0;
    do {
      status = ::ioctl(fd_, request, argument);
    } while (status != 0 && errno == EINTR);
    return status == 0 ? 0 : errno;
  }

  void* map(std::size_t length, std::int64_t offset) override {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off_t(offset));
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers.
    return address == MAP_FAILED ? nullptr : address;
  }

  void unmap(void* address, std::size_t length) override { ::munmap(address, length); }
  int pollDescriptor() const override { return fd_; }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<V4l2Device> openSystemV4l2Device(const std::filesystem::path& path, int& error) {
  struct stat info {};
  // stat() follows links, so a symlink to a device node passes, while a regular file or FIFO is
  // refused before being opened.
  if (::stat(path.c_str(), &info) != 0) {
    error = errno;
    return nullptr;
  }
  if (!S_ISCHR(info.st_mode)) {
    error = ENODEV;
    return nullptr;
  }
  // With O_NONBLOCK, dequeuing from an empty queue returns EAGAIN instead of stalling the thread.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  return std::make_unique<SystemV4l2Device>(fd);
}

V4l2Mapping& V4l2Mapping::operator=(V4l2Mapping&& other) noexcept {
  if (this != &other) {
    // The old buffer is unmapped before its address is overwritten; emptying `other` then keeps
    // the region from being unmapped twice.
    reset();
    device_ = std::exchange(other.device_, nullptr);
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void V4l2Mapping::reset() {
  if (device_ && address_) device_->unmap(address_, length_);
  device_ = nullptr;
  address_ = nullptr;
  length_ = 0;
}

}  // namespace orvina::platform
