/*
 * Formats byte counts, elapsed times and picture sizes as short texts, with snprintf doing the
 * rounding.
 */
#include "QuvaSDK/Foundation/Storage/StorageFormat.h"

#include <cstdio>

namespace quva::storage_format {
namespace {

std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::string byteCount(std::int64_t count) {
  constexpr std::int64_t kKilo = 1024;
  constexpr std::int64_t kMega = kKilo * 1024;
  constexpr std::int64_t kGiga = kMega * 1024;
  // The unit is chosen before rounding: 1536 gives "1.5 KB", and 1048575, one below a megabyte,
  // gives "1024.0 KB". Negative counts are shown in bytes.
  if (count < kKilo) return std::to_string(count) + " B";
  if (count < kMega) return printed("%.1f KB", static_cast<double>(count) / kKilo);
  if (count < kGiga) return printed("%.2f MB", static_cast<double>(count) / kMega);
  return printed("%.2f GB", static_cast<double>(count) / kGiga);
}

std::string duration(std::chrono::nanoseconds elapsed) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Decided on the truncated value, so 999.9 ms stays "999 ms" and 1500 ms becomes "1.50 s".
  if (milliseconds > 999) return printed("%.2f s", static_cast<double>(milliseconds) / 1000.0);
  return std::to_string(milliseconds) + " ms";
}

std::string resolution(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1) return "--";
  return std::to_string(width) + " × " + std::to_string(height);
}

}  // namespace quva::storage_format
