/*
 * Compresses one BGRA plane to JPEG through TurboJPEG and copies the result into a vector. Both
 * the encoder handle and the library's output buffer are held by unique_ptr, so every return path
 * frees them.
 */
#include "Platform/Media/JpegEncoder.h"

#include <turbojpeg.h>

#include <climits>
#include <memory>

namespace orvina::platform {
namespace {

struct TurboJpegHandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegHandleDeleter>;

struct TurboJpegBufferDeleter {
  void operator()(unsigned char* bytes) const { tjFree(bytes); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJpeg(PlaneView bgra, int quality) {
  // A row may be padded but not short: 640 pixels need at least 2560 bytes. The INT_MAX bound
  // keeps the narrowing to int below lossless.
  if (!bgra.data || bgra.bytesPerSample != 4 || bgra.width < 1 || bgra.height < 1 ||
      bgra.bytesPerRow < std::int64_t(bgra.width) * 4 || bgra.bytesPerRow > INT_MAX || quality < 1 || quality > 100) {
    return std::nullopt;
  }
  TurboJpegHandle encoder(tjInitCompress());
  if (!encoder) return std::nullopt;
  unsigned char* output = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(encoder.get(), bgra.data, bgra.width, int(bgra.bytesPerRow), bgra.height, TJPF_BGRX,
                                 &output, &size, TJSAMP_420, quality, 0);
  // Takes ownership before the status check, so output left by a failed call is freed too.
  std::unique_ptr<unsigned char, TurboJpegBufferDeleter> owned(output);
  if (status != 0 || !output || size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(output, output + size);
}

}  // namespace orvina::platform
