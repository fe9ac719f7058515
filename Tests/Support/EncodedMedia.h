#pragma once

// Real encoded images and videos for the tests of readers: made at run time by the same encoders
// people's files come from (libavcodec's PNG, BMP, GIF and libwebp encoders, libturbojpeg, and
// libavformat's muxers), never hand-written bytes.

#include <filesystem>
#include <string>

namespace orvina::testing {

enum class ImageKind { jpeg, png, gif, bmp, webpLossy, webpLossless, webpAlpha };

// The bytes of a `width` × `height` picture (a gradient) in the given format. Throws on failure.
std::string encodedImage(ImageKind kind, int width, int height);

// Writes a two-frame `width` × `height` video to `file` (its extension picks the container), with a
// display rotation of `rotationDegrees` recorded for the stream. Throws on failure.
void writeVideo(const std::filesystem::path& file, int width, int height, int rotationDegrees = 0);

}  // namespace orvina::testing
