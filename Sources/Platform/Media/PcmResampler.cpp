/*
 * Turns linear PCM of one format into signed 16-bit mono through a libswresample context. create()
 * checks the format and returns an object only once the context is initialised; the object then
 * owns that context. convert() checks counts and hands the caller's pointers to swr_convert, which
 * holds back samples that do not fit in the output. reset() restarts the same context with its
 * existing options.
 */
#include "Platform/Media/PcmResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <climits>
#include <cmath>

namespace orvina::platform {

namespace {

AVSampleFormat sampleFormat(const AudioStreamFormat& format) {
  // A lone channel looks the same in memory whether interleaved or not, so mono takes the packed
  // format; two separate int16 channels take S16P.
  const bool planar = !format.interleaved && format.channelCount > 1;
  switch (format.sampleType) {
    case AudioSampleType::int16:
      return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case AudioSampleType::int32:
      return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case AudioSampleType::float32:
      return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case AudioSampleType::float64:
      return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
  }
  return AV_SAMPLE_FMT_NONE;
}

struct SwrFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};

}  // namespace

struct PcmResampler::Context {
  std::unique_ptr<SwrContext, SwrFree> swr;
  // How many pointers convert() must receive, since swr_convert reads one per channel for planar
  // input.
  std::uint32_t inputBuffers = 1;
};

PcmResampler::PcmResampler(std::unique_ptr<Context> context) : context_(std::move(context)) {}
PcmResampler::~PcmResampler() = default;

std::unique_ptr<PcmResampler> PcmResampler::create(const AudioStreamFormat& input, int outputSampleRate) {
  const double rate = input.sampleRate;
  // Written as a negated range so that NaN is refused too; floor then refuses 44100.5, which makes
  // the later cast to int exact.
  if (input.formatID != kLinearPcmFormatID || !(rate >= 1 && rate <= INT_MAX) || std::floor(rate) != rate ||
      input.channelCount < 1 || input.channelCount > 64 || outputSampleRate < 1) {
    return nullptr;
  }
  AVChannelLayout inputLayout{};
  av_channel_layout_default(&inputLayout, int(input.channelCount));
  AVChannelLayout outputLayout{};
  av_channel_layout_default(&outputLayout, 1);
  SwrContext* raw = nullptr;
  const int status = swr_alloc_set_opts2(&raw, &outputLayout, AV_SAMPLE_FMT_S16, outputSampleRate, &inputLayout,
                                         sampleFormat(input), int(rate), 0, nullptr);
  av_channel_layout_uninit(&inputLayout);
  av_channel_layout_uninit(&outputLayout);
  // Takes ownership before the status is checked, so each return below frees the context.
  std::unique_ptr<SwrContext, SwrFree> swr(raw);
  if (status < 0 || !swr || swr_init(swr.get()) < 0) return nullptr;
  auto context = std::make_unique<Context>();
  context->swr = std::move(swr);
  context->inputBuffers = input.interleaved ? 1 : input.channelCount;
  return std::unique_ptr<PcmResampler>(new PcmResampler(std::move(context)));
}

int PcmResampler::convert(std::span<const std::uint8_t* const> input, int frameCount,
                          std::span<std::int16_t> output) {
  if (output.size() > std::size_t(INT_MAX) || frameCount < 0) return AVERROR(EINVAL);
  const bool hasInput = !input.empty();
  if (hasInput && input.size() != context_->inputBuffers) return AVERROR(EINVAL);
  // An empty but non-null input collects buffered output without flushing the filter.
  static const std::uint8_t* const kNoInput[1] = {nullptr};
  // Mono output is one plane with one sample per frame, so the span's size is also the frame
  // capacity.
  auto* outputPlane = reinterpret_cast<std::uint8_t*>(output.data());
  return swr_convert(context_->swr.get(), &outputPlane, int(output.size()),
                     hasInput ? const_cast<const std::uint8_t**>(input.data()) : const_cast<const std::uint8_t**>(kNoInput),
                     hasInput ? frameCount : 0);
}

bool PcmResampler::reset() {
  // Closing keeps the options, so swr_init can start again from them; if it fails, convert()
  // returns an error until a later reset() succeeds.
  swr_close(context_->swr.get());
  return swr_init(context_->swr.get()) >= 0;
}

std::string PcmResampler::describeError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace orvina::platform
