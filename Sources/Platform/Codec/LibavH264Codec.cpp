#include "Platform/Codec/LibavH264Codec.h"

#include "Platform/Codec/CodecWorker.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Media/PixelOperations.h"

#include <boost/asio/post.hpp>
#include <libyuv/convert_from.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <mutex>

namespace orvina::platform {
namespace {

// Each codec queues few frames: the delay line keeps at most three encodes and two decodes in
// flight, and a flush may leave one earlier batch still running.
constexpr std::size_t kMaximumQueuedJobs = 16;
// Decoded pictures in use at once: those being decoded plus those the receivers still hold (a
// published frame until the next replaces it). Beyond that a picture is allocated outside the pool.
constexpr std::size_t kMaximumPooledPictures = 8;

struct ContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using ContextPointer = std::unique_ptr<AVCodecContext, ContextDeleter>;
using FramePointer = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPointer = std::unique_ptr<AVPacket, PacketDeleter>;

[[noreturn]] void fail(int code, const std::string& what) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  throw PlatformError("libavcodec", code, what + ": " + text);
}

void quietLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

FramePointer allocateFrame() {
  FramePointer frame(av_frame_alloc());
  if (!frame) fail(AVERROR(ENOMEM), "picture allocation");
  return frame;
}

PacketPointer allocatePacket() {
  PacketPointer packet(av_packet_alloc());
  if (!packet) fail(AVERROR(ENOMEM), "packet allocation");
  return packet;
}

MutablePlaneView planeOf(AVFrame& frame, int index, std::int32_t width, std::int32_t height, int sampleBytes) {
  return {frame.data[index], frame.linesize[index], width, height, sampleBytes};
}

// Writes `source` into the encoder's NV12 picture.
bool fillNv12(const PixelBuffer& source, AVFrame& frame) {
  const std::int32_t width = source.width();
  const std::int32_t height = source.height();
  auto luma = planeOf(frame, 0, width, height, 1);
  auto chroma = planeOf(frame, 1, (width + 1) / 2, (height + 1) / 2, 2);
  if (source.format() == PixelFormat::bgra) return pixel_ops::bgraToNv12(source.plane(0), luma, chroma);
  if (!isNv12(source.format())) return false;
  const CropRect whole{0, 0, width, height};
  return pixel_ops::scaleNv12(source.plane(0), source.plane(1), whole, luma, chroma) == pixel_ops::Nv12Result::ok;
}

// A read-only libavcodec buffer over `size` bytes at `data` inside `frame`, holding the frame until
// libavcodec releases the buffer; none when out of memory.
AVBufferRef* lend(const PixelBuffer& frame, const std::uint8_t* data, std::size_t size) {
  auto holder = std::make_unique<PixelBuffer>(frame);
  auto release = [](void* opaque, std::uint8_t*) { delete static_cast<PixelBuffer*>(opaque); };
  AVBufferRef* buffer =
      av_buffer_create(const_cast<std::uint8_t*>(data), size, release, holder.get(), AV_BUFFER_FLAG_READONLY);
  if (buffer) holder.release();
  return buffer;
}

// Owns a posted completion's call: the receiver runs on its executor, never on the codec thread.
template <class Completion, class Value>
void post(const Executor& executor, Completion done, Value value) {
  boost::asio::post(executor, [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
}

// Runs on its worker thread; the codec context is touched only there once open.
class LibavH264Encoder final : public H264Encoder {
 public:
  LibavH264Encoder(const H264EncoderSettings& settings, Executor completions)
      : settings_(settings), completions_(std::move(completions)) {
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0)
      throw PlatformError("libavcodec", AVERROR(EINVAL), "H.264 frames need a positive even size");
    quietLibraryLog();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw PlatformError("libavcodec", AVERROR_ENCODER_NOT_FOUND, "libx264 is not available");
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_) fail(AVERROR(ENOMEM), "encoder context");
    AVCodecContext& c = *context_;
    c.width = settings.width;
    c.height = settings.height;
    c.pix_fmt = AV_PIX_FMT_NV12;
    c.color_range = AVCOL_RANGE_MPEG;
    c.time_base = AVRational{1, 1'000'000};
    c.framerate = AVRational{settings.framesPerSecond, 1};
    c.gop_size = settings.maximumKeyFrameInterval;
    c.max_b_frames = 0;
    c.bit_rate = settings.averageBitRate;
    c.rc_max_rate = settings.averageBitRate;
    c.rc_buffer_size = int(std::min<std::int64_t>(settings.averageBitRate, INT32_MAX));
    c.thread_count = 1;
    av_opt_set(c.priv_data, "preset", kX264Preset, 0);
    av_opt_set(c.priv_data, "tune", kX264Tune, 0);
    av_opt_set_int(c.priv_data, "forced-idr", 1, 0);
    if (const int status = avcodec_open2(&c, codec, nullptr); status < 0) fail(status, "libx264 open");
    frame_ = allocateFrame();
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = settings.width;
    frame_->height = settings.height;
    if (const int status = av_frame_get_buffer(frame_.get(), 0); status < 0) fail(status, "encoder picture");
    borrowed_ = allocateFrame();
    packet_ = allocatePacket();
    worker_.emplace(kMaximumQueuedJobs);
  }

  ~LibavH264Encoder() override { worker_.reset(); }

  bool encode(PixelBuffer frame, std::int64_t presentationMicroseconds, bool forceKeyFrame, Completion done) override {
    if (frame.width() != settings_.width || frame.height() != settings_.height) return false;
    if (frame.format() != PixelFormat::bgra && frame.format() != PixelFormat::nv12VideoRange) return false;
    auto job = [this, frame = std::move(frame), presentationMicroseconds, forceKeyFrame,
                done = std::move(done)]() mutable {
      post(completions_, std::move(done), run(frame, presentationMicroseconds, forceKeyFrame));
    };
    return worker_->submit(std::move(job));
  }

 private:
  std::optional<EncodedH264Sample> run(const PixelBuffer& source, std::int64_t presentationMicroseconds,
                                       bool forceKeyFrame) {
    // A video-range NV12 frame goes to libx264 as it is: its planes are lent to the codec as
    // reference-counted buffers that hold the frame, so no copy is made here; BGRA is converted into
    // the encoder's own picture.
    AVFrame* picture = frame_.get();
    if (source.format() == PixelFormat::nv12VideoRange) {
      picture = borrowed_.get();
      av_frame_unref(picture);
      picture->format = AV_PIX_FMT_NV12;
      picture->width = settings_.width;
      picture->height = settings_.height;
      picture->color_range = AVCOL_RANGE_MPEG;
      for (int index = 0; index < 2; ++index) {
        const auto view = source.plane(index);
        picture->buf[index] = lend(source, view.data, std::size_t(view.bytesPerRow) * std::size_t(view.height));
        if (!picture->buf[index]) return std::nullopt;
        picture->data[index] = picture->buf[index]->data;
        picture->linesize[index] = int(view.bytesPerRow);
      }
    } else if (av_frame_make_writable(frame_.get()) < 0 || !fillNv12(source, *frame_)) {
      return std::nullopt;
    }
    // libx264 wants strictly rising time stamps; the caller's own time travels with the sample.
    nextPts_ = std::max(nextPts_ + 1, presentationMicroseconds);
    picture->pts = nextPts_;
    picture->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(context_.get(), picture);
    av_frame_unref(borrowed_.get());  // libavcodec holds its own reference while it needs one
    if (sent < 0) return std::nullopt;
    EncodedH264Sample sample;
    sample.presentationMicroseconds = presentationMicroseconds;
    for (;;) {
      const int status = avcodec_receive_packet(context_.get(), packet_.get());
      if (status == AVERROR(EAGAIN)) break;
      if (status < 0) return std::nullopt;
      sample.bytes.insert(sample.bytes.end(), packet_->data, packet_->data + packet_->size);
      sample.keyFrame = sample.keyFrame || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(packet_.get());
    }
    // Without look-ahead or reordering every picture comes out at once; none means a fault.
    if (sample.bytes.empty()) return std::nullopt;
    return sample;
  }

  H264EncoderSettings settings_;
  Executor completions_;
  ContextPointer context_;
  FramePointer frame_;
  FramePointer borrowed_;  // the caller's NV12 frame, lent (see lend())
  PacketPointer packet_;
  std::int64_t nextPts_ = INT64_MIN / 2;
  std::optional<CodecWorker> worker_;  // jobs use the members above: stopped first
};

// Runs on its worker thread like the encoder.
class LibavH264Decoder final : public H264Decoder {
 public:
  explicit LibavH264Decoder(Executor completions) : completions_(std::move(completions)) {
    quietLibraryLog();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throw PlatformError("libavcodec", AVERROR_DECODER_NOT_FOUND, "no H.264 decoder");
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_) fail(AVERROR(ENOMEM), "decoder context");
    // Frame threading would hold pictures back; slices on one thread hold none.
    context_->thread_count = 1;
    context_->thread_type = FF_THREAD_SLICE;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (const int status = avcodec_open2(context_.get(), codec, nullptr); status < 0) fail(status, "h264 open");
    frame_ = allocateFrame();
    packet_ = allocatePacket();
    worker_.emplace(kMaximumQueuedJobs);
  }

  ~LibavH264Decoder() override { worker_.reset(); }

  bool decode(EncodedH264Sample sample, Completion done) override {
    if (sample.bytes.empty()) return false;
    auto job = [this, sample = std::move(sample), done = std::move(done)]() mutable {
      post(completions_, std::move(done), run(sample));
    };
    return worker_->submit(std::move(job));
  }

 private:
  std::optional<DecodedH264Frame> run(const EncodedH264Sample& sample) {
    if (av_new_packet(packet_.get(), int(sample.bytes.size())) < 0) return std::nullopt;
    std::memcpy(packet_->data, sample.bytes.data(), sample.bytes.size());
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0) return std::nullopt;
    std::optional<DecodedH264Frame> decoded;
    for (;;) {
      const int status = avcodec_receive_frame(context_.get(), frame_.get());
      if (status == AVERROR(EAGAIN)) break;
      if (status < 0) return std::nullopt;
      auto picture = toNv12(*frame_);
      av_frame_unref(frame_.get());
      if (!picture) return std::nullopt;
      decoded = DecodedH264Frame{std::move(*picture), sample.presentationMicroseconds};
    }
    return decoded;
  }

  // The decoder's planar picture repacked as NV12 in the stream's own range: the luma rows are
  // copied and the two chroma planes interleaved, with no colour conversion.
  std::optional<PixelBuffer> toNv12(const AVFrame& frame) {
    const bool full = frame.format == AV_PIX_FMT_YUVJ420P || frame.color_range == AVCOL_RANGE_JPEG;
    if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) return std::nullopt;
    if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
    auto picture = pooledPicture(full ? PixelFormat::nv12FullRange : PixelFormat::nv12VideoRange, frame.width,
                                 frame.height);
    auto luma = picture.plane(0);
    auto chroma = picture.plane(1);
    const int status = libyuv::I420ToNV12(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1],
                                          frame.data[2], frame.linesize[2], luma.data, int(luma.bytesPerRow),
                                          chroma.data, int(chroma.bytesPerRow), frame.width, frame.height);
    if (status != 0) return std::nullopt;
    return std::move(picture).freeze();
  }

  // Every byte is overwritten by the repacking, so a reused picture needs no clearing.
  MutablePixelBuffer pooledPicture(PixelFormat format, std::int32_t width, std::int32_t height) {
    if (!pictures_ || !pictures_->matches(format, width, height))
      pictures_.emplace(format, width, height, kMaximumPooledPictures);
    if (auto picture = pictures_->acquire()) return std::move(*picture);
    return MutablePixelBuffer(format, width, height);
  }

  Executor completions_;
  ContextPointer context_;
  FramePointer frame_;
  PacketPointer packet_;
  std::optional<PixelBufferPool> pictures_;  // of the stream's size; made by the first picture
  std::optional<CodecWorker> worker_;
};

}  // namespace

std::unique_ptr<H264Encoder> LibavH264CodecProvider::makeEncoder(const H264EncoderSettings& settings,
                                                                 Executor completions) {
  return std::make_unique<LibavH264Encoder>(settings, std::move(completions));
}

std::unique_ptr<H264Decoder> LibavH264CodecProvider::makeDecoder(const EncodedH264Sample&, Executor completions) {
  return std::make_unique<LibavH264Decoder>(std::move(completions));
}

}  // namespace orvina::platform
