/*
 * Recognises an image format by its leading bytes and reads width and height from the header
 * fields of that format. readImageFileSize() loads the start of a file and passes it to
 * readImageSize(), which picks one parser by signature. The parsers rely on that match and check
 * only what lies beyond it, each testing the length before using the unchecked byte readers.
 */
#include "Platform/MediaProbe/MediaDimensions.h"

#include <turbojpeg.h>

#include <fstream>
#include <memory>
#include <string>

namespace orvina::platform::media_probe {
namespace {

struct TurboDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// Little- and big-endian readers; the caller has checked that the bytes are there.
std::uint32_t le16(std::string_view b, std::size_t at) {
  // The cast through uint8_t matters where char is signed: 0xff would otherwise widen to a value
  // with all upper bits set.
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}
std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | std::uint32_t(std::uint8_t(b[at + 2])) << 16; }
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
std::uint32_t be32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::optional<PixelSize> jpegSize(std::string_view bytes) {
  std::unique_ptr<void, TurboDeleter> handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  // libjpeg stands an end marker in for missing data, so a cut header can come back "successful".
  if (width < 1 || height < 1) return std::nullopt;
  return PixelSize{width, height};
}

std::optional<PixelSize> pngSize(std::string_view b) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return PixelSize{be32(b, 16), be32(b, 20)};
}

std::optional<PixelSize> gifSize(std::string_view b) {
  // The last byte read is at offset 9, the high byte of the height.
  if (b.size() < 10) return std::nullopt;
  return PixelSize{le16(b, 6), le16(b, 8)};
}

std::optional<PixelSize> bmpSize(std::string_view b) {
  if (b.size() < 26) return std::nullopt;
  const auto headerSize = le32(b, 14);
  // The 12-byte header variant stores 16-bit sizes; those of 40 bytes and more store signed 32-bit
  // ones.
  if (headerSize == 12) return PixelSize{le16(b, 18), le16(b, 20)};
  if (headerSize < 40) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto height = static_cast<std::int32_t>(le32(b, 22));  // negative for top-down rows
  // Widened before negation, because the smallest 32-bit value has no positive counterpart. A
  // stored -600 gives 600.
  return PixelSize{width, height < 0 ? -std::int64_t(height) : height};
}

std::optional<PixelSize> webpSize(std::string_view b) {
  // Covers the furthest read of the three chunk kinds, which ends at offset 29.
  if (b.size() < 30) return std::nullopt;
  const auto chunk = b.substr(12, 4);
  // Stored as size minus one in 24 bits: 0x00077f means 1920.
  if (chunk == "VP8X") return PixelSize{le24(b, 24) + 1, le24(b, 27) + 1};
  if (chunk == "VP8 ") {
    if (std::uint8_t(b[23]) != 0x9d || std::uint8_t(b[24]) != 0x01 || std::uint8_t(b[25]) != 0x2a) return std::nullopt;
    // The low 14 bits are the size and the top two a scaling hint: 0x4500 gives 0x0500, or 1280.
    return PixelSize{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (std::uint8_t(b[20]) != 0x2f) return std::nullopt;
    // Both sizes are packed minus one: width in bits 0 to 13, height in bits 14 to 27.
    const auto bits = le32(b, 21);
    return PixelSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  return std::nullopt;
}

}  // namespace

std::optional<PixelSize> readImageSize(std::string_view bytes) {
  if (bytes.starts_with("\xff\xd8")) return jpegSize(bytes);
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return pngSize(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return gifSize(bytes);
  if (bytes.starts_with("BM")) return bmpSize(bytes);
  // RIFF also wraps WAV and AVI, so the form type at offset 8 decides.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return webpSize(bytes);
  return std::nullopt;
}

std::optional<PixelSize> readImageFileSize(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kImageHeaderBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer ends the read early, which is no error here. Cutting to
  // gcount() keeps the zero padding from being parsed as header data.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return readImageSize(head);
}

}  // namespace orvina::platform::media_probe
