#pragma once

#include <chrono>
#include <exception>

namespace quva {

// Writes the transfer's "Upload Failed" record (category "Storage", level error, option business):
// the failed put's error domain, numeric code and description, and the time since the put began.
// Built only when business records are on. Any thread.
void logPutFailure(const std::exception& error, std::chrono::nanoseconds elapsed);

}  // namespace quva
