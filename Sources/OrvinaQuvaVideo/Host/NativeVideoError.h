#pragma once

#include <exception>
#include <string_view>

namespace orvina::video {

// The video host's own failure kinds. None reaches the host by name: every failed command is
// answered with kCommandFailure.
enum class NativeVideoError { invalidCommand, unavailable, captureFailed, codecFailed, frameFailed };

// The one error text of a failed command.
inline constexpr std::string_view kCommandFailure = "native_video_failed";

// A NativeVideoError thrown through the host's operations, with an optional detail for standard
// error (text of static storage, such as "unknown action"). A value; any thread.
class NativeVideoFailure : public std::exception {
 public:
  explicit NativeVideoFailure(NativeVideoError kind, const char* detail = "") : kind_(kind), detail_(detail) {}
  NativeVideoError kind() const noexcept { return kind_; }
  // The kind's name, such as "invalidCommand".
  const char* what() const noexcept override;
  const char* detail() const noexcept { return detail_; }

 private:
  NativeVideoError kind_;
  const char* detail_;
};

}  // namespace orvina::video
