#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvina::platform {
struct Settings;
}

namespace quva {

// The service region a client talks to; also the language of log field labels.
enum class QuvaEnvironment { china, global };

inline constexpr std::array<QuvaEnvironment, 2> kAllQuvaEnvironments = {QuvaEnvironment::china,
                                                                       QuvaEnvironment::global};

constexpr std::string_view rawValue(QuvaEnvironment environment) {
  return environment == QuvaEnvironment::china ? "china" : "global";
}

constexpr std::optional<QuvaEnvironment> quvaEnvironmentFromRawValue(std::string_view text) {
  if (text == "china") return QuvaEnvironment::china;
  if (text == "global") return QuvaEnvironment::global;
  return std::nullopt;
}

// The environment's REST API base URL (".../open/api/v1"), as the settings give it.
std::string apiBaseURL(QuvaEnvironment environment, const orvina::platform::Settings& settings);

// The base URL the realtime managers talk to: global has an endpoint of its own for them, china
// serves them on its one endpoint.
std::string realtimeApiBaseURL(QuvaEnvironment environment, const orvina::platform::Settings& settings);

}  // namespace quva
