#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvina::video {

// A reference image as the host hands it over: a base64 data URL of a PNG, JPEG or WebP picture,
// decoded into the bytes and names its upload needs. A value.
struct ReferenceImage {
  // Longest data-URL text accepted, in bytes.
  static constexpr std::size_t kMaximumTextBytes = 6'291'456;

  std::string bytes;  // the picture's bytes, as the upload takes them
  std::string fileName;     // "reference.png", "reference.jpeg" or "reference.webp"
  std::string contentType;  // "image/png", "image/jpeg" or "image/webp"

  // Throws NativeVideoFailure(invalidCommand) for text over the limit, without a comma, with another
  // prefix than the three "data:image/...;base64" ones, or whose base64 is not strict standard
  // base64 (padding required, no white space or other characters, canonical last bits) or empty.
  static ReferenceImage decode(std::string_view dataURL);
};

// True when `url` is an absolute URL whose scheme is exactly "https".
bool isHttpsURL(std::string_view url);

}  // namespace orvina::video
