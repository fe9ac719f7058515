#include "OrvinaQuvaVideo/Session/ReferenceImage.h"

#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "Platform/Text/Text.h"

#include <array>

namespace orvina::video {
namespace {

struct Prefix {
  std::string_view prefix;
  std::string_view extension;
};

constexpr std::array<Prefix, 3> kPrefixes = {{
    {"data:image/png;base64", "png"},
    {"data:image/jpeg;base64", "jpeg"},
    {"data:image/webp;base64", "webp"},
}};

[[noreturn]] void refuse() { throw NativeVideoFailure(NativeVideoError::invalidCommand); }

}  // namespace

ReferenceImage ReferenceImage::decode(std::string_view dataURL) {
  if (dataURL.size() > kMaximumTextBytes) refuse();
  const auto comma = dataURL.find(',');
  if (comma == std::string_view::npos) refuse();
  const auto prefix = dataURL.substr(0, comma);
  for (const auto& known : kPrefixes) {
    if (known.prefix != prefix) continue;
    // The platform decoder is strict: a general-purpose one (OpenSSL's) would accept missing or
    // misplaced padding and line breaks, and upload whatever that made of the text.
    auto bytes = text::base64DecodeToString(dataURL.substr(comma + 1));
    if (!bytes || bytes->empty()) refuse();
    ReferenceImage image;
    image.bytes = std::move(*bytes);
    image.fileName = "reference." + std::string(known.extension);
    image.contentType = "image/" + std::string(known.extension);
    return image;
  }
  refuse();
}

bool isHttpsURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme;
}

}  // namespace orvina::video
