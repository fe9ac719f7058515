#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace orvina::platform {

// A failure met inside the platform layer (a libcurl transfer, a system call, the RTC engine):
// the library's domain name, its numeric code and its description. Thrown by platform code and
// wrapped by the SDK where its components meet it.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string domain, std::int64_t code, std::string description);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

// What any foreign exception tells about itself. `debugDescription` is the fallback text used where
// the description is blank.
struct ForeignErrorInfo {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  std::string debugDescription;
};

// Describes PlatformError, boost and std system errors, and any other std::exception. The domain of
// a plain std::exception is "std" with code 0.
ForeignErrorInfo describeForeignError(const std::exception& error);

// The same for an exception pointer; a non-std exception is described as "unknown".
ForeignErrorInfo describeForeignError(const std::exception_ptr& error);

// Throws the PlatformError of errno-style failures: domain "posix", code `errorNumber`, description
// `what` + ": " + strerror.
[[noreturn]] void throwSystemError(int errorNumber, const std::string& what);

}  // namespace orvina::platform
