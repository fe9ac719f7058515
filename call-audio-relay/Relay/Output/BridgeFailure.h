#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvina::relay {

// The one failure value of the relay: a snake_case code, sometimes followed by ":" and the failing
// platform call's status number. Its text is exactly what the host receives in every "error" field.
// A value type; any thread.
class BridgeFailure : public std::runtime_error {
 public:
  explicit BridgeFailure(std::string description)
      : std::runtime_error(description), description_(std::move(description)) {}
  // A platform call's failure: the code, ":" and the call's status number in decimal.
  BridgeFailure(const std::string& code, std::int32_t status)
      : BridgeFailure(code + ":" + std::to_string(status)) {}

  const std::string& description() const noexcept { return description_; }

 private:
  std::string description_;
};

}  // namespace orvina::relay
