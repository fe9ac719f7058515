#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The value texts of the storage log records.
namespace quva::storage_format {

// "1023 B", "1.0 KB", "1.00 MB", "1.00 GB".
std::string byteCount(std::int64_t count);

// Whole milliseconds, truncated: up to 999 "<n> ms", above "%.2f s".
std::string duration(std::chrono::nanoseconds elapsed);

// "<width> × <height>", or "--" when either is below 1.
std::string resolution(std::int64_t width, std::int64_t height);

}  // namespace quva::storage_format
