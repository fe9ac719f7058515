#pragma once

// An external video source for tests, scripted the ways an embedding program's source behaves: its
// start returns, throws, reports an error through the sink and returns, or never returns until the
// source is stopped (ignoring its caller's cancellation, as outside code may); and it pushes pictures
// from a thread of its own, one per credit the test grants, so no test sleeps.

#include "Platform/Async/OneShot.h"
#include "Platform/Media/PixelBuffer.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Media/External/RealtimeExternalVideoSource.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quva::testing {

// A format of this size and frame rate, without bitrates.
inline RealtimeVideoFormat videoFormatOf(std::int64_t width, std::int64_t height, std::int64_t fps = 30) {
  RealtimeVideoFormat format;
  format.width = width;
  format.height = height;
  format.fps = fps;
  return format;
}

// A packed picture whose every luma (or blue) byte is `shade`: '420v' with neutral chroma, or BGRA.
orvina::platform::PixelBuffer makePicture(orvina::platform::PixelFormat format, std::int32_t width,
                                          std::int32_t height, std::uint8_t shade = 128);

// Thread-safe. Make it with std::make_shared.
class ScriptableExternalSource final : public RealtimeExternalVideoSource {
 public:
  enum class Start { returns, throws, reportsError, waitsForStop, waitsForRelease };
  struct Options {
    RealtimeVideoFormat videoFormat = videoFormatOf(1920, 1080);
    bool hasAudio = false;
    Start start = Start::returns;
    QuvaError startError{QuvaErrorCode::mediaError, "Scripted start failure"};
    std::string reportedError = "Scripted source failure";
    orvina::platform::PixelFormat pixelFormat = orvina::platform::PixelFormat::nv12VideoRange;
  };

  explicit ScriptableExternalSource(Options options);
  ~ScriptableExternalSource() override;

  RealtimeVideoFormat videoFormat() const override { return options_.videoFormat; }
  bool hasAudio() const override { return options_.hasAudio; }
  boost::asio::awaitable<void> start(std::shared_ptr<RealtimeExternalFrameSink> sink) override;
  // Ends a waiting start, stops the pushing thread and waits for it, lets go of the sink.
  boost::asio::awaitable<void> stop() override;

  // Ends a start of kind waitsForRelease, which not even stop() ends.
  void releaseStart() { releaseGate_->set(true); }

  // Pushing from the source's own thread, started by start(): each credit lets one picture go, with
  // a timestamp `frameIntervalUs` after the previous one.
  void grantPushes(std::size_t count);
  std::size_t pushedCount() const;
  bool isPushing() const;  // a push is running on the source's thread now

  // "start", "start returned", "stop", in order.
  std::vector<std::string> calls() const;
  std::shared_ptr<RealtimeExternalFrameSink> sink() const;
  bool stopped() const;

  std::int64_t frameIntervalUs = 33'333;

 private:
  void pushLoop();

  const Options options_;
  const std::shared_ptr<orvina::platform::OneShot<bool>> stopGate_ = std::make_shared<orvina::platform::OneShot<bool>>();
  const std::shared_ptr<orvina::platform::OneShot<bool>> releaseGate_ =
      std::make_shared<orvina::platform::OneShot<bool>>();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<RealtimeExternalFrameSink> sink_;
  std::vector<std::string> calls_;
  std::size_t credits_ = 0;
  std::size_t pushed_ = 0;
  bool pushing_ = false;
  bool stopped_ = false;
  std::thread pusher_;
};

}  // namespace quva::testing
