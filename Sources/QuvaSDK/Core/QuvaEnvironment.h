#pragma once

#include <array>
#include <optional>
#include <string_view>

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

}  // namespace quva
