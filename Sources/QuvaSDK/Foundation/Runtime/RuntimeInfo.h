#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quva {

struct QuvaSDKInfo {
  static constexpr std::string_view version = "1.1.0";
};

// The platform name the service knows this SDK by; sent unchanged on every platform.
inline constexpr std::string_view kRuntimePlatform = "macos";

// What the running machine reports, read once. Each member is none when its source failed.
struct RuntimeProbe {
  std::optional<std::string> kernelRelease;    // uname release, such as "6.1.0-18-amd64"
  std::optional<std::string> osReleaseText;    // the text of /etc/os-release
  std::optional<std::string> dmiProductName;   // raw bytes of the DMI product name
  std::optional<std::string> unameMachine;     // uname machine, such as "x86_64"

  static RuntimeProbe read();
};

// Which platform, operating-system version, SDK version and machine model requests come from.
struct RuntimeInfo {
  std::string platform;
  std::string osVersion;
  std::string sdkVersion;
  std::string deviceModel;

  // The process-wide value, computed once on first use (thread-safe).
  static const RuntimeInfo& current();
  static RuntimeInfo make(const RuntimeProbe& probe);

  // {"platform", "os_version", "sdk_version", "device_model"} in that order.
  nlohmann::ordered_json toJson() const;

  friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
};

// major + "." + minor, then "." + patch when patch is 1 or more.
std::string formatOsVersion(long major, long minor, long patch);

}  // namespace quva
