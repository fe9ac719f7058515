#pragma once

#include "OrvinaQuvaVideo/Input/NativeInputDelay.h"
#include "OrvinaQuvaVideo/Render/NativePixelRenderer.h"
#include "Platform/Async/Clock.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Media/PixelBuffer.h"
#include "QuvaSDK/Media/External/RealtimeExternalFrameSink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvina::video {

// What one camera capture carries between the camera and the SDK: the mute flag, the SDK's sink,
// the last raw frame for previews, the renderer that brings frames to the output size, and the
// delay line they pass through. Thread-safe: a small mutex guards the fields the main thread and
// the input queue share; it is never held while calling the sink, the renderer, the analysis
// callback or the delay line. append() runs on the input queue; mute() and preview() on other
// threads (they wait for the queue).
class NativeCaptureState : public std::enable_shared_from_this<NativeCaptureState> {
 public:
  // The diagnostic copy of a published frame and its wall-clock time in milliseconds since 1970.
  using Analysis = std::function<void(const platform::PixelBuffer& frame, double wallMs)>;
  // Published frames reach the analysis callback at most this often.
  static constexpr double kAnalysisIntervalMs = 75;
  // The raw-frame preview is offered only this long after the frame was captured.
  static constexpr double kPreviewFreshMs = 500;

  struct Dependencies {
    platform::IoContextStrand queue;  // the input queue: capture callbacks and the delay line
    platform::H264CodecProvider& codecs;
    const platform::Clock& clock;
    platform::Sleeper& sleeper;
  };

  // Throws NativeVideoFailure(frameFailed) when the renderer cannot be made for the size.
  static std::shared_ptr<NativeCaptureState> make(Dependencies dependencies, std::int32_t width, std::int32_t height,
                                                  Analysis analysis, NativeInputDelay::Failure failure);

  NativeCaptureState(const NativeCaptureState&) = delete;
  NativeCaptureState& operator=(const NativeCaptureState&) = delete;

  // On the input queue. Renders one camera frame (the background while muted) and appends it to the
  // delay line. Throws NativeVideoFailure(frameFailed) when the renderer cannot make the frame.
  void append(const platform::PixelBuffer& camera);

  // Any thread but the input queue. Switches the privacy mode and flushes the delay line, so no
  // camera frame still waiting in it is published.
  void mute(bool muted);
  // Any thread but the input queue: {"image", "capturedAtMs", "inputDelay"}.
  json::Json preview();
  // The same two on the input queue, for callers that post to it rather than wait for it.
  void muteOnQueue(bool muted);
  json::Json previewOnQueue();

  void setSink(std::shared_ptr<quva::RealtimeExternalFrameSink> sink);
  void dropSink();
  bool hasSink() const;

  NativeInputDelay& delay() const { return *delay_; }

 private:
  NativeCaptureState(Dependencies dependencies, std::int32_t width, std::int32_t height, Analysis analysis);

  void setMuted(bool muted);
  json::Json previewWith(json::Json inputDelay);
  // On the input queue: one frame out of the delay line.
  void publish(const platform::PixelBuffer& frame, double publishedAtMs);

  const platform::Clock& clock_;
  const Analysis analysis_;
  NativePixelRenderer renderer_;  // input queue only
  std::shared_ptr<NativeInputDelay> delay_;

  mutable std::mutex lock_;
  std::shared_ptr<quva::RealtimeExternalFrameSink> sink_;
  std::optional<platform::PixelBuffer> original_;
  double originalAt_ = 0;
  bool muted_ = false;
  double lastAnalysisAt_ = 0;
};

}  // namespace orvina::video
