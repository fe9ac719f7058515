/*
 * Checks each incoming buffer, places it on the timeline, copies its bytes and turns them into
 * timed packets. append does the checking and copying; samples already in the output format go
 * straight to deliver, others pass through convert, which calls deliver for each batch it gets.
 * deliver cuts packets and stamps them from the anchor and a running count of output samples. The
 * anchor, that count and the packetizer describe one timeline and have to be restarted together.
 */
#include "QuvaSDK/Media/External/ExternalAudioFrameConverter.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace quva {

using orvina::platform::AudioSampleBuffer;
using orvina::platform::AudioSampleType;
using orvina::platform::AudioStreamFormat;
using orvina::platform::kLinearPcmFormatID;
using orvina::platform::PcmResampler;

namespace {

constexpr std::int32_t kMicrosecondScale = 1'000'000;
constexpr std::int32_t kNanosecondScale = 1'000'000'000;

[[noreturn]] void mediaError(std::string message) { throw QuvaError(QuvaErrorCode::mediaError, std::move(message)); }

// A numeric, epoch-0, non-negative time whose microsecond value is usable.
bool usableTime(const MediaTime& time) {
  // The scaled value is tested as well because deliver hands packet times out in microseconds.
  if (!time.isNumeric() || time.epoch() != 0 || time.value() < 0) return false;
  const auto micro = time.convertScale(kMicrosecondScale);
  return micro.isNumeric() && micro.value() >= 0;
}

// A zero or non-finite rate would break the divisions by the rate, and zero channels would leave a
// planar buffer with no planes.
bool describesPcm(const std::optional<AudioStreamFormat>& format) {
  return format && format->formatID == kLinearPcmFormatID && std::isfinite(format->sampleRate) &&
         format->sampleRate > 0 && format->channelCount != 0;
}

}  // namespace

const AudioStreamFormat& ExternalAudioFrameConverter::outputFormat() {
  static const AudioStreamFormat format{kLinearPcmFormatID, AudioFrame::kSampleRate, 1, AudioSampleType::int16, true};
  return format;
}

void ExternalAudioFrameConverter::append(const AudioSampleBuffer& buffer, const Handler& handler) {
  const MediaTime time = buffer.presentationTime;
  // This comes before the format checks, so a buffer without a usable time neither throws nor
  // fixes the input format.
  if (!usableTime(time)) return;

  if (!describesPcm(buffer.format)) mediaError("External audio must contain linear PCM");
  if (inputFormat_) {
    if (*buffer.format != *inputFormat_) mediaError("External PCM format cannot change during a binding");
  } else {
    // Input that already matches the output leaves converter_ null, which later selects the direct
    // path. inputFormat_ is set only after the resampler exists, so a failed creation leaves the
    // format open for the next buffer.
    if (*buffer.format != outputFormat()) {
      converter_ = PcmResampler::create(*buffer.format, AudioFrame::kSampleRate);
      if (!converter_) mediaError("External PCM format cannot be converted for RTC");
    }
    inputFormat_ = buffer.format;
  }
  const double rate = inputFormat_->sampleRate;

  if (buffer.frameCount < 1 || buffer.frameCount > INT32_MAX || !buffer.dataReady) {
    mediaError("External audio requires ready PCM samples");
  }
  const int frameCount = int(buffer.frameCount);

  // At 48 kHz half a sample is about 10.4 microseconds. If 10 ms is expected, a buffer at 9.98 ms
  // is dropped, one at 10.005 ms continues the timeline and one at 10.02 ms restarts it.
  if (nextInputTime_) {
    const double offset = (time - *nextInputTime_).seconds();
    const double halfSample = 0.5 / rate;
    if (offset < -halfSample) return;
    if (offset > halfSample) {
      // Samples left over from before the gap must not be joined to those after it, so the
      // resampler and packetizer start afresh along with the count and anchor.
      if (converter_ && !converter_->reset()) mediaError("External PCM conversion failed");
      packetizer_ = PCMFramePacketizer();
      outputSampleCount_ = 0;
      anchor_ = time;
    }
  }
  if (!anchor_) anchor_ = time;

  // Copying checks that the buffer's bytes hold every frame it claims.
  const std::size_t bufferCount = inputFormat_->interleaved ? 1 : inputFormat_->channelCount;
  // Interleaved input uses one buffer for all channels, planar input one per channel. For 480
  // frames of 16-bit stereo that is one buffer of 1920 bytes or two of 960.
  const auto frameBytes = buffer.bytesPerBufferFrame().value_or(0);
  std::vector<std::span<std::uint8_t>> destination;
  try {
    input_.resize(bufferCount);
    for (auto& bytes : input_) {
      bytes.resize(std::size_t(frameBytes) * std::size_t(frameCount));
      destination.emplace_back(bytes);
    }
  } catch (const std::bad_alloc&) {
    mediaError("Could not allocate external audio input");
  }
  if (const int status = buffer.copyPcm(destination); status != 0) {
    mediaError("Could not copy external PCM samples (" + std::to_string(status) + ")");
  }

  if (converter_) {
    convert(frameCount, handler);
  } else {
    // Only input equal to outputFormat() gets here, so the first buffer holds all the samples as
    // mono 16-bit values.
    std::span<const std::uint8_t> bytes = input_.front();
    std::span<const std::int16_t> samples(reinterpret_cast<const std::int16_t*>(bytes.data()), std::size_t(frameCount));
    deliver(samples, handler);
  }

  // Set last: if conversion or the handler throws, an earlier expected time stays, and the next
  // buffer in sequence then counts as a gap and restarts the timeline.
  nextInputTime_ = time + MediaTime::fromSeconds(double(frameCount) / rate, kNanosecondScale);
}

void ExternalAudioFrameConverter::convert(int frameCount, const Handler& handler) {
  // Room for the converted input plus one packet for samples still held from earlier input. For
  // 441 frames at 44.1 kHz this is 480 + 480 = 960.
  const double capacity = std::ceil(double(AudioFrame::kSampleRate) * frameCount / inputFormat_->sampleRate) +
                          AudioFrame::kSamplesPerFrame;
  // libswresample counts output frames in an int.
  if (!std::isfinite(capacity) || capacity > double(UINT32_MAX) || capacity > double(INT_MAX)) {
    mediaError("Could not allocate external audio output");
  }
  try {
    output_.resize(std::size_t(capacity));
  } catch (const std::bad_alloc&) {
    mediaError("Could not allocate external audio output");
  }
  std::vector<const std::uint8_t*> planes;
  for (const auto& bytes : input_) planes.push_back(bytes.data());
  bool first = true;
  while (true) {
    // The input is passed once; later rounds pass none and only collect what is still waiting.
    const int produced = first ? converter_->convert(planes, frameCount, output_) : converter_->convert({}, 0, output_);
    first = false;
    if (produced < 0) {
      auto description = PcmResampler::describeError(produced);
      mediaError(description.empty() ? "External PCM conversion failed" : description);
    }
    if (produced > 0) deliver(std::span(output_).first(std::size_t(produced)), handler);
    // A full output buffer may leave more converted samples behind.
    if (std::size_t(produced) < output_.size()) break;
  }
}

void ExternalAudioFrameConverter::deliver(std::span<const std::int16_t> samples, const Handler& handler) {
  if (samples.empty() || !anchor_) return;
  // The count is passed before it grows, since it is the offset of the first of these samples from
  // the anchor. Each sample takes two bytes.
  packetizer_.append(std::span(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2),
                     outputSampleCount_);
  outputSampleCount_ += std::int64_t(samples.size());
  while (auto packet = packetizer_.nextFrame()) {
    // Computed from the anchor each time, so rounding does not build up: the third packet has
    // offset 960 and falls 20 ms after the anchor.
    const auto time = *anchor_ + MediaTime(packet->sampleOffset, AudioFrame::kSampleRate);
    handler(AudioFrame{std::move(packet->data), time.convertScale(kMicrosecondScale).value()});
  }
}

}  // namespace quva
