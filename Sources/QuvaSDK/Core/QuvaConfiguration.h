#pragma once

#include "QuvaSDK/Foundation/Runtime/QuvaEnvironment.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include <string>
#include <string_view>

namespace quva {

inline constexpr std::string_view kEmptyApiKeyMessage = "API key cannot be empty";

// What an SDK client is made from: the service API key, the service region and the kinds of log
// records the process writes. A plain value compared field by field.
//
// The key is a secret: this type deliberately has no printer, no to_string and no stream operator,
// and nothing in the SDK puts the key into a log line or an error message.
class QuvaConfiguration {
 public:
  // Stores the key with white space and line breaks removed from both ends; cannot fail.
  QuvaConfiguration(std::string_view apiKey, QuvaEnvironment environment, QuvaLoggerOption loggerOptions);

  const std::string& apiKey() const { return apiKey_; }
  QuvaEnvironment environment() const { return environment_; }
  QuvaLoggerOption loggerOptions() const { return loggerOptions_; }

  // Throws QuvaError INVALID_API_KEY "API key cannot be empty" for an empty key.
  void validate() const;

  friend bool operator==(const QuvaConfiguration&, const QuvaConfiguration&) = default;

 private:
  std::string apiKey_;
  QuvaEnvironment environment_;
  QuvaLoggerOption loggerOptions_;
};

}  // namespace quva
