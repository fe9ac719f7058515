#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/IoContextThread.h"
#include "Platform/Async/Task.h"
#include "Platform/Codec/H264Codec.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace orvina::video {

// Delays camera frames by 0 to 6000 ms before they are published. How it works: each frame is
// H.264-encoded on arrival, the encoded samples wait in a bounded queue (200 samples, 8 MiB) until
// their capture time plus the delay has passed, and are then decoded and published by a pump that
// runs every 10 ms. At 0 ms without the adaptive mode frames pass straight through. In the adaptive
// mode the delay moves in steps of at most 150 ms while running, and decodes are spaced by 80 % of
// the camera's smoothed frame interval, so a shorter delay drains the queue smoothly. Camera frames
// that arrive while three encodes are pending are dropped; each burst of drops is logged once, with
// its count, when it ends (the next frame accepted, a flush, a reset or close).
//
// Lives on its queue (a strand; the camera's capture queue): the *OnQueue members and append() must
// run there. The blocking members configure(), configureAdaptive(), snapshot(), flush() and close()
// are for other threads and must never be called on the queue. Codec completions are posted to the
// queue and carry the revision they were submitted under; those of an older revision, or arriving
// while inactive, are ignored. After close() nothing is published until the next configure.
class NativeInputDelay : public std::enable_shared_from_this<NativeInputDelay> {
 public:
  static constexpr int kMaximumDelayMs = 6000;
  static constexpr int kMaximumAdaptiveStepMs = 150;
  static constexpr std::size_t kMaximumChunks = 200;
  static constexpr std::int64_t kMaximumBytes = 8 * 1024 * 1024;
  static constexpr int kMaximumPendingEncodes = 3;
  static constexpr double kStallMs = 500;
  // A pump later than this after the previous one was held up and does not judge a stall.
  static constexpr double kLatePumpMs = 100;

  // Called on the queue with the frame, its publish time (uptime ms) and its age in ms.
  using Publish = std::function<void(const platform::PixelBuffer& frame, double publishedAtMs, double ageMs)>;
  // Called on the queue once each time the line fails.
  using Failure = std::function<void()>;

  // The codecs, the clock and the sleeper outlive the line.
  struct Dependencies {
    platform::IoContextStrand queue;
    platform::H264CodecProvider& codecs;
    const platform::Clock& clock;
    platform::Sleeper& sleeper;  // paces the pump; sleeps on the queue
  };

  static std::shared_ptr<NativeInputDelay> make(Dependencies dependencies, std::int32_t width, std::int32_t height,
                                                Publish publish, Failure failure);

  NativeInputDelay(const NativeInputDelay&) = delete;
  NativeInputDelay& operator=(const NativeInputDelay&) = delete;

  // Throws NativeVideoFailure: invalidCommand for a delay outside 0...6000 ms, codecFailed when the
  // encoder cannot be made (the line then stays active without it, and the next frame fails it).
  void configureOnQueue(int delayMs, bool adaptive);
  // Moves the delay of a running adaptive line by at most 150 ms and returns the snapshot; throws
  // NativeVideoFailure(invalidCommand) and changes nothing otherwise.
  json::Json configureAdaptiveOnQueue(int delayMs);
  // One camera frame of the line's size (BGRA, or the camera's NV12 frame).
  void append(const platform::PixelBuffer& frame);
  // {"delayMs", "targetDelayMs", "adaptive", "encodedBytes", "queuedFrames", "pendingEncoded",
  //  "publishedAgeMs" (null when none), "sourceFresh"}.
  json::Json snapshotOnQueue() const;
  // Drops every queued and in-flight frame; the next encoded frame is a key frame.
  void flushOnQueue();
  // Deactivates the line, drops the codec and stops the pump.
  void closeOnQueue();

  void configure(int delayMs, bool adaptive);
  json::Json configureAdaptive(int delayMs);
  json::Json snapshot();
  void flush();
  void close();
  // Runs `body` on the queue and waits for it; its exception is rethrown here.
  void runOnQueue(const std::function<void()>& body);

 private:
  struct Chunk {
    platform::EncodedH264Sample sample;
    double at = 0;
    std::int64_t bytes = 0;
  };

  NativeInputDelay(Dependencies dependencies, std::int32_t width, std::int32_t height, Publish publish,
                   Failure failure);

  double nowMs() const;
  void fail();
  void resetCodec();
  void encoded(std::uint64_t revision, std::optional<platform::EncodedH264Sample> sample);
  void decoded(std::uint64_t revision, std::optional<platform::DecodedH264Frame> frame);
  void pump();
  void output(const platform::PixelBuffer& frame, double capturedAt);
  void reportDroppedFrames();

  platform::IoContextStrand queue_;
  platform::H264CodecProvider& codecs_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  const std::int32_t width_;
  const std::int32_t height_;
  const Publish publish_;
  const Failure failure_;

  std::unique_ptr<platform::H264Encoder> encoder_;
  std::unique_ptr<platform::H264Decoder> decoder_;
  platform::Task<void> pumpTask_;
  std::deque<Chunk> chunks_;
  std::int64_t bytes_ = 0;
  int pendingDecoded_ = 0;
  int pendingEncoded_ = 0;
  int droppedFrames_ = 0;  // of the current burst, not yet logged
  std::uint64_t revision_ = 0;
  int delayMs_ = 0;
  bool adaptive_ = false;
  bool active_ = false;
  bool forceKeyFrame_ = true;
  double lastRawAt_ = 0;
  double lastPumpAt_ = 0;
  double lastPublishAt_ = 0;
  double lastAdaptiveDecodeAt_;
  double rawIntervalMs_ = 40;
  std::optional<double> publishedAgeMs_;
};

}  // namespace orvina::video
