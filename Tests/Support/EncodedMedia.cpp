/*
 * Makes small media samples: still images as byte strings, and two-frame MPEG-4 videos written to
 * a file. Apart from the JPEG still, both paths open an FFmpeg encoder, send it generated gradient
 * frames, flush it with a null frame and collect the packets. Errors leave as exceptions, and the
 * unique_ptr deleters release the FFmpeg objects on the way out.
 */
#include "Support/EncodedMedia.h"

#include "Platform/Media/JpegEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orvina::testing {
namespace {

// FFmpeg's free functions take the address of a pointer and null it. Here that clears only the
// deleter's own parameter.
struct CodecDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct OutputDeleter {
  void operator()(AVFormatContext* context) const {
    // Freeing the format context does not close its file, so that comes first. `pb` is still null
    // when a failure came before avio_open.
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

// FFmpeg reports errors as negative codes; zero and positive results pass.
void check(int code, const char* what) {
  if (code < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(code));
}

// Each byte is x + y + index, cut to 8 bits: x 3, y 2, index 1 gives 6, and a sum of 256 wraps to
// 0. Here x counts bytes, not pixels, so in packed RGB the three channels of a pixel differ by one
// step each.
std::unique_ptr<AVFrame, FrameDeleter> gradientFrame(AVPixelFormat format, int width, int height, int index) {
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  // The buffer is sized from the format, width and height, so these must be set before.
  check(av_frame_get_buffer(frame.get(), 0), "av_frame_get_buffer");
  const bool yuv = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVA420P;
  for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
    // 4:2:0 chroma planes have half the rows, rounded up: height 5 gives 3. Plane 3, the alpha,
    // keeps the full height.
    const int rows = yuv && (plane == 1 || plane == 2) ? (height + 1) / 2 : height;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < frame->linesize[plane]; ++x) frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(x + y + index);
    }
  }
  if (format == AV_PIX_FMT_PAL8) {
    // For PAL8, plane 1 holds the palette of 256 ARGB entries. Each becomes an opaque grey: entry
    // 0x10 is 0xFF101010. This comes after the gradient loop so that the loop cannot overwrite it.
    for (int entry = 0; entry < 256; ++entry) reinterpret_cast<uint32_t*>(frame->data[1])[entry] = 0xFF000000u | entry * 0x010101u;
  }
  return frame;
}

std::string encodeStill(const char* encoderName, AVPixelFormat format, int width, int height, bool lossless) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
  if (codec == nullptr) throw std::runtime_error(std::string("no encoder ") + encoderName);
  std::unique_ptr<AVCodecContext, CodecDeleter> context(avcodec_alloc_context3(codec));
  context->width = width;
  context->height = height;
  context->pix_fmt = format;
  context->time_base = {1, 25};
  // This is the encoder's private option, so it lives in priv_data and must be set before the
  // codec is opened.
  if (lossless) av_opt_set_int(context->priv_data, "lossless", 1, 0);
  check(avcodec_open2(context.get(), codec, nullptr), "avcodec_open2");
  auto frame = gradientFrame(format, width, height, 0);
  check(avcodec_send_frame(context.get(), frame.get()), "avcodec_send_frame");
  // A null frame marks the end of input, so the encoder gives out packets it was still holding.
  check(avcodec_send_frame(context.get(), nullptr), "flush");
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::string bytes;
  // Any nonzero result ends the loop, whether end of stream or an error; the check for empty bytes
  // catches the case where nothing came out.
  while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
    bytes.append(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
    av_packet_unref(packet.get());
  }
  if (bytes.empty()) throw std::runtime_error(std::string("no output from ") + encoderName);
  return bytes;
}

}  // namespace

std::string encodedImage(ImageKind kind, int width, int height) {
  switch (kind) {
    case ImageKind::jpeg: {
      // The JPEG alone skips FFmpeg and the gradient: every BGRA byte is 0x80, a flat mid-grey,
      // with rows of width * 4 bytes.
      std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4, 0x80);
      const auto jpeg = platform::encodeJpeg({bgra.data(), std::int64_t(width) * 4, width, height, 4}, 90);
      if (!jpeg) throw std::runtime_error("JPEG encoding failed");
      return {jpeg->begin(), jpeg->end()};
    }
    case ImageKind::png: return encodeStill("png", AV_PIX_FMT_RGB24, width, height, false);
    case ImageKind::gif: return encodeStill("gif", AV_PIX_FMT_PAL8, width, height, false);
    case ImageKind::bmp: return encodeStill("bmp", AV_PIX_FMT_BGR24, width, height, false);
    case ImageKind::webpLossy: return encodeStill("libwebp", AV_PIX_FMT_YUV420P, width, height, false);
    case ImageKind::webpLossless: return encodeStill("libwebp", AV_PIX_FMT_YUV420P, width, height, true);
    // The alpha plane comes from the pixel format alone; the encoder is the same as for the other
    // WebP kinds.
    case ImageKind::webpAlpha: return encodeStill("libwebp", AV_PIX_FMT_YUVA420P, width, height, false);
  }
  throw std::logic_error("unknown image kind");
}

void writeVideo(const std::filesystem::path& file, int width, int height, int rotationDegrees) {
  AVFormatContext* raw = nullptr;
  // With no format or name given, FFmpeg picks the container from the file name's extension.
  check(avformat_alloc_output_context2(&raw, nullptr, nullptr, file.c_str()), "avformat_alloc_output_context2");
  std::unique_ptr<AVFormatContext, OutputDeleter> output(raw);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) throw std::runtime_error("no MPEG-4 encoder");
  std::unique_ptr<AVCodecContext, CodecDeleter> context(avcodec_alloc_context3(codec));
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 25};
  // Such containers keep the codec's setup data in their header, not in the packets. The encoder
  // must know this before it opens.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(context.get(), codec, nullptr), "avcodec_open2");
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  check(avcodec_parameters_from_context(stream->codecpar, context.get()), "avcodec_parameters_from_context");
  stream->time_base = context->time_base;
  if (rotationDegrees != 0) {
    // The display matrix is nine 32-bit integers. It is attached before the header is written, so
    // that the muxer can store it there.
    auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
    av_display_rotation_set(matrix, rotationDegrees);
  }
  check(avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE), "avio_open");
  check(avformat_write_header(output.get(), nullptr), "avformat_write_header");
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  // Moves all packets that are ready into the file. It runs after each frame and once more after
  // the flush.
  const auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      // Writing the header may change the stream's time base. If the muxer picks 1/12800, a
      // timestamp of 1 in units of 1/25 becomes 512.
      av_packet_rescale_ts(packet.get(), context->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(output.get(), packet.get()), "av_interleaved_write_frame");
    }
  };
  for (int index = 0; index < 2; ++index) {
    auto frame = gradientFrame(AV_PIX_FMT_YUV420P, width, height, index);
    // Timestamps count in units of 1/25 second, so the frames start at 0 and 40 ms.
    frame->pts = index;
    check(avcodec_send_frame(context.get(), frame.get()), "avcodec_send_frame");
    drain();
  }
  check(avcodec_send_frame(context.get(), nullptr), "flush");
  drain();
  // The trailer must follow the last packet; the output's deleter closes the file afterwards.
  check(av_write_trailer(output.get()), "av_write_trailer");
}

}  // namespace orvina::testing
