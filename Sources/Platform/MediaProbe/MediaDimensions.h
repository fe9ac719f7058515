#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Reads the pixel size of an image or a video without decoding it. Thread-safe; nothing here logs.
namespace orvina::platform::media_probe {

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// JPEG (its frame header, through libturbojpeg), PNG, GIF, BMP and WebP headers, read within the
// bounds of `bytes`; none for anything else or a header cut short.
std::optional<PixelSize> readImageSize(std::string_view bytes);

// The same for the beginning of a file (at most the first kImageHeaderBytes); none when it cannot be
// read.
inline constexpr std::size_t kImageHeaderBytes = 1024 * 1024;
std::optional<PixelSize> readImageFileSize(const std::filesystem::path& file);

// The display size of a file's first video stream (its rotation applied), through libavformat; none
// when the file has no video stream. Throws PlatformError when the file cannot be opened as media.
std::optional<PixelSize> readVideoFileSize(const std::filesystem::path& file);

}  // namespace orvina::platform::media_probe
