#include "QuvaEmulator/GeneratedFrame.h"

#include "Platform/Media/PixelOperations.h"

#include <cstring>
#include <functional>

namespace orvina::emulator {

ReferenceStamp ReferenceStamp::from(std::string_view referenceBytes) {
  if (referenceBytes.empty()) return {};
  // One hash feeds all three values through different bits. A hash of 0x010203 (66051) gives luma
  // 40 + 131 = 171, cb 48 + 98 = 146 and cr 48 + 1 = 49.
  const std::size_t hash = std::hash<std::string_view>{}(referenceBytes);
  // Luma kept in 40...199 and chroma in 48...207, inside the video range.
  return {std::uint8_t(40 + hash % 160), std::uint8_t(48 + (hash >> 8) % 160), std::uint8_t(48 + (hash >> 16) % 160)};
}

std::optional<platform::PixelBuffer> generateFrame(const platform::PixelBuffer& source, std::int32_t width,
                                                   std::int32_t height, const ReferenceStamp& reference) {
  using platform::PixelFormat;
  if (source.format() != PixelFormat::nv12VideoRange && source.format() != PixelFormat::nv12FullRange) {
    return std::nullopt;
  }
  // Checked before the buffer is made, so that none is allocated for a size the other overload
  // would refuse.
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return std::nullopt;
  return generateFrame(source, platform::MutablePixelBuffer(PixelFormat::nv12VideoRange, width, height), reference);
}

std::optional<platform::PixelBuffer> generateFrame(const platform::PixelBuffer& source,
                                                   platform::MutablePixelBuffer output,
                                                   const ReferenceStamp& reference) {
  using platform::PixelFormat;
  if (source.format() != PixelFormat::nv12VideoRange && source.format() != PixelFormat::nv12FullRange) {
    return std::nullopt;
  }
  const std::int32_t width = output.width();
  const std::int32_t height = output.height();
  if (output.format() != PixelFormat::nv12VideoRange || width < 2 || height < 2 || width % 2 != 0 ||
      height % 2 != 0) {
    return std::nullopt;
  }
  auto luma = output.plane(0);
  auto chroma = output.plane(1);
  // Chroma is shared by 2 x 2 luma samples, so an odd last column or row is left out: 641 becomes
  // 640.
  const platform::CropRect whole{0, 0, source.width() & ~1, source.height() & ~1};
  if (platform::pixel_ops::scaleNv12(source.plane(0), source.plane(1), whole, luma, chroma) !=
      platform::pixel_ops::Nv12Result::ok) {
    return std::nullopt;
  }
  // 255 - x is x ^ 0xff: eight samples at a time.
  for (std::int32_t row = 0; row < height; ++row) {
    std::uint8_t* line = luma.data + row * luma.bytesPerRow;
    std::int32_t column = 0;
    for (; column + 8 <= width; column += 8) {
      std::uint64_t word;
      // Copied through memcpy because a row need not start on an eight-byte boundary.
      std::memcpy(&word, line + column, sizeof word);
      word = ~word;
      std::memcpy(line + column, &word, sizeof word);
    }
    for (; column < width; ++column) line[column] = std::uint8_t(255 - line[column]);
  }
  // Stamped after the inversion, so the reference colour stays as derived. A 640 x 360 frame gets
  // 160 x 90 luma samples and 80 x 45 chroma pairs; a side under 8 gives no stamp.
  const std::int32_t stampWidth = (width / 4) & ~1;
  const std::int32_t stampHeight = (height / 4) & ~1;
  for (std::int32_t row = 0; row < stampHeight; ++row) {
    std::uint8_t* line = luma.data + row * luma.bytesPerRow;
    for (std::int32_t column = 0; column < stampWidth; ++column) line[column] = reference.luma;
  }
  for (std::int32_t row = 0; row < stampHeight / 2; ++row) {
    std::uint8_t* line = chroma.data + row * chroma.bytesPerRow;
    for (std::int32_t pair = 0; pair < stampWidth / 2; ++pair) {
      line[2 * pair] = reference.cb;
      line[2 * pair + 1] = reference.cr;
    }
  }
  return std::move(output).freeze();
}

}  // namespace orvina::emulator
