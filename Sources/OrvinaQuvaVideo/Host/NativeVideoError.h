#pragma once

#include <exception>
#include <string_view>

namespace orvina::video {

// The video host's own failure kinds. None reaches the host by name: every failed command is
// answered with kCommandFailure.
enum class NativeVideoError { invalidCommand, unavailable, captureFailed, codecFailed, frameFailed };

// The one error text of a failed command.
inline constexpr std::string_view kCommandFailure = "native_video_failed";

// A NativeVideoError thrown through the host's operations. A value; any thread.
class NativeVideoFailure : public std::exception {
 public:
  explicit NativeVideoFailure(NativeVideoError kind) : kind_(kind) {}
  NativeVideoError kind() const noexcept { return kind_; }
  const char* what() const noexcept override;

 private:
  NativeVideoError kind_;
};

}  // namespace orvina::video
