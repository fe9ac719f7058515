/*
 * Turns encoding and decoding into queues that the test empties. The encoder and decoder made here
 * only append their input, completion and executor to the codec's `encodes` and `decodes`;
 * completeEncode() and completeDecode() take the oldest entry, build a result from it and post the
 * completion to that entry's executor. The encoders and decoders hold a plain reference to the
 * codec, so it must outlive them.
 */
#include "FakeH264Codec.h"

#include "Platform/Errors/PlatformError.h"

#include <boost/asio/post.hpp>

namespace orvina::testing {
namespace {

class FakeEncoder final : public platform::H264Encoder {
 public:
  FakeEncoder(FakeH264Codec& codec, platform::Executor executor) : codec_(codec), executor_(std::move(executor)) {}
  bool encode(platform::PixelBuffer frame, std::int64_t presentationMicroseconds, bool forceKeyFrame,
              Completion done) override {
    // The entry gets its own copy of the executor and owns the completion, so it can still be
    // completed after this encoder is destroyed.
    codec_.encodes.push_back({std::move(frame), presentationMicroseconds, forceKeyFrame, std::move(done), executor_});
    return true;
  }

 private:
  FakeH264Codec& codec_;
  platform::Executor executor_;
};

class FakeDecoder final : public platform::H264Decoder {
 public:
  FakeDecoder(FakeH264Codec& codec, platform::Executor executor) : codec_(codec), executor_(std::move(executor)) {}
  bool decode(platform::EncodedH264Sample sample, Completion done) override {
    codec_.decodes.push_back({std::move(sample), std::move(done), executor_});
    return true;
  }

 private:
  FakeH264Codec& codec_;
  platform::Executor executor_;
};

}  // namespace

std::unique_ptr<platform::H264Encoder> FakeH264Codec::makeEncoder(const platform::H264EncoderSettings&,
                                                                  platform::Executor completions) {
  {
    std::lock_guard guard(lock_);
    if (failEncoderCreation_) throw platform::PlatformError("fake", 1, "encoder refused");
  }
  // Counted after the refusal check, so a creation that throws leaves encodersMade unchanged.
  ++encodersMade;
  return std::make_unique<FakeEncoder>(*this, std::move(completions));
}

std::unique_ptr<platform::H264Decoder> FakeH264Codec::makeDecoder(const platform::EncodedH264Sample&,
                                                                  platform::Executor completions) {
  ++decodersMade;
  return std::make_unique<FakeDecoder>(*this, std::move(completions));
}

void FakeH264Codec::failEncoderCreation(bool fail) {
  std::lock_guard guard(lock_);
  failEncoderCreation_ = fail;
}

bool FakeH264Codec::completeEncode(std::size_t bytes) {
  if (encodes.empty()) return false;
  auto pending = std::move(encodes.front());
  encodes.pop_front();
  // The payload is zero bytes of the requested length, not a real stream. The time and the forced
  // key frame flag are echoed from the request, so completeEncode(10) on a forced frame at 5000
  // gives 10 zero bytes marked with 5000 and true.
  platform::EncodedH264Sample sample{std::vector<std::uint8_t>(bytes), pending.presentationMicroseconds,
                                     pending.forceKeyFrame};
  boost::asio::post(pending.executor, [done = std::move(pending.done), sample = std::move(sample)]() mutable {
    done(std::move(sample));
  });
  return true;
}

bool FakeH264Codec::completeDecode() {
  if (decodes.empty()) return false;
  auto pending = std::move(decodes.front());
  decodes.pop_front();
  // The picture is a fixed 2 × 2 NV12 buffer whatever the sample holds; only the presentation time
  // comes from the sample.
  platform::DecodedH264Frame frame{platform::MutablePixelBuffer(platform::PixelFormat::nv12VideoRange, 2, 2).freeze(),
                                   pending.sample.presentationMicroseconds};
  boost::asio::post(pending.executor, [done = std::move(pending.done), frame = std::move(frame)]() mutable {
    done(std::move(frame));
  });
  return true;
}

}  // namespace orvina::testing
