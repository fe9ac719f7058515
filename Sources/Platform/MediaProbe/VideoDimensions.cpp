/*
 * Opens a media file with libavformat and returns the size of its first video stream as it should
 * be shown, after applying the display matrix. Failures to open or analyse the file throw; a file
 * without video yields none.
 */
#include "Platform/MediaProbe/MediaDimensions.h"

#include "Platform/Errors/PlatformError.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cmath>

namespace orvina::platform::media_probe {
namespace {

struct InputDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

std::string averrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

std::optional<PixelSize> readVideoFileSize(const std::filesystem::path& file) {
  AVFormatContext* raw = nullptr;
  if (const int code = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); code < 0) {
    throw PlatformError("libavformat", code, "Cannot open the media file: " + averrorText(code));
  }
  // Ownership starts only after a successful open, because avformat_open_input() frees the context
  // itself on failure.
  std::unique_ptr<AVFormatContext, InputDeleter> input(raw);
  // Some containers carry no size in their header, so packets are read to fill in the codec
  // parameters.
  if (const int code = avformat_find_stream_info(input.get(), nullptr); code < 0) {
    throw PlatformError("libavformat", code, "Cannot read the media file: " + averrorText(code));
  }
  for (unsigned index = 0; index < input->nb_streams; ++index) {
    const AVStream* stream = input->streams[index];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    double width = stream->codecpar->width;
    double height = stream->codecpar->height;
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (matrix != nullptr) {
      const double rotation = av_display_rotation_get(matrix);
      // The rotation is NaN for a matrix that cannot be inverted; the coded size then stands.
      if (!std::isnan(rotation)) {
        const double radians = rotation * M_PI / 180.0;
        // At 90 degrees, 1920x1080 gives |0 - 1080| by |1920 + 0|, so 1080x1920. The absolute
        // value drops the sign, and llround() below the tiny remainder of the cosine.
        const double rotatedWidth = std::abs(width * std::cos(radians) - height * std::sin(radians));
        const double rotatedHeight = std::abs(width * std::sin(radians) + height * std::cos(radians));
        width = rotatedWidth;
        height = rotatedHeight;
      }
    }
    return PixelSize{std::llround(width), std::llround(height)};
  }
  return std::nullopt;
}

}  // namespace orvina::platform::media_probe
