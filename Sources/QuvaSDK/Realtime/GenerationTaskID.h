#pragma once

#include <string>

namespace quva {

// A new generation task id: "task-", the URL-safe base64 of a random UUID's 16 bytes without
// padding (22 characters), then "?os=" and the runtime's platform name. Thread-safe.
std::string createGenerationTaskID();

}  // namespace quva
