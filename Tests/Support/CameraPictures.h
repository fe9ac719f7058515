#pragma once

// Pictures as USB cameras send them: packed YUYV (4:2:2, Y0 Cb Y1 Cr) and baseline JPEG with 4:2:2
// chroma, the layout UVC cameras use for MJPEG. Each is a flat grey field (luma 64) with one white
// square marker (luma 235), so a test can find where the picture's pixels landed.

#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvina::testing {

struct Marker {
  int x = 0;
  int y = 0;
  int side = 16;
  bool contains(int px, int py) const { return px >= x && px < x + side && py >= y && py < y + side; }
};

inline constexpr std::uint8_t kFieldLuma = 64;
inline constexpr std::uint8_t kMarkerLuma = 235;

inline std::vector<std::uint8_t> yuyvPicture(int width, int height, Marker marker) {
  std::vector<std::uint8_t> bytes(std::size_t(width) * height * 2);
  for (int y = 0; y < height; ++y) {
    auto* row = bytes.data() + std::size_t(y) * width * 2;
    for (int x = 0; x < width; ++x) {
      row[2 * x] = marker.contains(x, y) ? kMarkerLuma : kFieldLuma;
      row[2 * x + 1] = 128;
    }
  }
  return bytes;
}

inline std::vector<std::uint8_t> mjpegPicture(int width, int height, Marker marker, int subsampling = TJSAMP_422) {
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = subsampling == TJSAMP_420 ? (height + 1) / 2 : height;
  std::vector<std::uint8_t> luma(std::size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) luma[std::size_t(y) * width + x] = marker.contains(x, y) ? kMarkerLuma : kFieldLuma;
  }
  std::vector<std::uint8_t> chroma(std::size_t(chromaWidth) * chromaHeight, 128);
  const unsigned char* planes[3] = {luma.data(), chroma.data(), chroma.data()};
  int strides[3] = {width, chromaWidth, chromaWidth};
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int status =
      tjCompressFromYUVPlanes(handle, planes, width, strides, height, subsampling, &jpeg, &size, 90, 0);
  std::vector<std::uint8_t> result;
  if (status == 0) result.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  if (result.empty()) throw std::runtime_error("JPEG encoding failed");
  return result;
}

// The same JPEG without its Huffman tables (DHT segments), as many UVC cameras send MJPEG: the
// decoder must fall back to the standard JPEG Huffman tables.
inline std::vector<std::uint8_t> withoutHuffmanTables(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xDA) break;  // start of scan: the rest is entropy-coded data
    const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker != 0xC4) out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
    at += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
  return out;
}

}  // namespace orvina::testing
