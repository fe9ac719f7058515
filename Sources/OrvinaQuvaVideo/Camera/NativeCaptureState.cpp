/*
 * Carries camera frames from append() through the renderer and the delay line to publish(), which
 * feeds the SDK's sink and, at a limited rate, the analysis callback. Muting replaces the picture
 * before the line and flushes what the line already holds. Previews use a raw frame kept aside in
 * append(), so they do not wait for the line's delay.
 */
#include "OrvinaQuvaVideo/Camera/NativeCaptureState.h"

#include <utility>

namespace orvina::video {

std::shared_ptr<NativeCaptureState> NativeCaptureState::make(Dependencies dependencies, std::int32_t width,
                                                             std::int32_t height, Analysis analysis,
                                                             NativeInputDelay::Failure failure) {
  // The constructor leaves delay_ null, because the line's callback needs a weak pointer to a
  // state already owned by a shared_ptr.
  std::shared_ptr<NativeCaptureState> state(new NativeCaptureState(dependencies, width, height, std::move(analysis)));
  std::weak_ptr<NativeCaptureState> weak = state;
  // The line holds the state only weakly: the state owns the line.
  auto publish = [weak](const platform::PixelBuffer& frame, double publishedAtMs, double) {
    if (auto strong = weak.lock()) strong->publish(frame, publishedAtMs);
  };
  state->delay_ = NativeInputDelay::make({dependencies.queue, dependencies.codecs, dependencies.clock,
                                          dependencies.sleeper},
                                         width, height, std::move(publish), std::move(failure));
  return state;
}

NativeCaptureState::NativeCaptureState(Dependencies dependencies, std::int32_t width, std::int32_t height,
                                       Analysis analysis)
    : clock_(dependencies.clock), analysis_(std::move(analysis)), renderer_(width, height) {}

void NativeCaptureState::append(const platform::PixelBuffer& camera) {
  bool muted = false;
  {
    std::lock_guard guard(lock_);
    muted = muted_;
    if (muted) {
      original_.reset();
      originalAt_ = 0;
    } else {
      original_ = camera;
      originalAt_ = double(clock_.wallMilliseconds());
    }
  }
  auto rendered = renderer_.render(muted ? std::nullopt : std::optional(camera), true);
  delay_->append(rendered);
}

void NativeCaptureState::publish(const platform::PixelBuffer& frame, double publishedAtMs) {
  double sinceAnalysis = 0;
  std::shared_ptr<quva::RealtimeExternalFrameSink> sink;
  {
    std::lock_guard guard(lock_);
    // After an analysis at 1000 ms, frames at 1033 and 1066 are passed over (33 and 66), and one
    // at 1100 is analysed and becomes the new mark.
    sinceAnalysis = publishedAtMs - lastAnalysisAt_;
    if (sinceAnalysis >= kAnalysisIntervalMs) lastAnalysisAt_ = publishedAtMs;
    sink = sink_;
  }
  // Milliseconds become whole microseconds: 12.5 gives 12500. The local copy keeps the sink alive
  // if dropSink() runs meanwhile.
  if (sink) sink->pushVideo(frame, std::int64_t(publishedAtMs * 1000));
  if (sinceAnalysis >= kAnalysisIntervalMs && analysis_) analysis_(frame, double(clock_.wallMilliseconds()));
}

void NativeCaptureState::mute(bool muted) {
  // The flag must change before the flush: a frame rendered under the old flag is then flushed,
  // and later ones see the new flag. Flushing first would let a camera frame slip in between.
  setMuted(muted);
  delay_->flush();
}

void NativeCaptureState::muteOnQueue(bool muted) {
  setMuted(muted);
  delay_->flushOnQueue();
}

void NativeCaptureState::setMuted(bool muted) {
  std::lock_guard guard(lock_);
  muted_ = muted;
  // Cleared on unmuting too, so previews have no image until the next append().
  original_.reset();
  originalAt_ = 0;
}

json::Json NativeCaptureState::preview() { return previewWith(delay_->snapshot()); }

json::Json NativeCaptureState::previewOnQueue() { return previewWith(delay_->snapshotOnQueue()); }

json::Json NativeCaptureState::previewWith(json::Json inputDelay) {
  std::optional<platform::PixelBuffer> original;
  double originalAt = 0;
  bool muted = false;
  {
    std::lock_guard guard(lock_);
    original = original_;
    originalAt = originalAt_;
    muted = muted_;
  }
  std::string image;
  // A frame from 10000 still gives an image at 10500 but not at 10501; capturedAtMs then stays
  // 10000 beside an empty image.
  if (!muted && original && double(clock_.wallMilliseconds()) - originalAt <= kPreviewFreshMs)
    image = NativePixelRenderer::preview(*original);
  json::Json result = json::Json::object();
  result["image"] = image;
  result["capturedAtMs"] = originalAt > 0 ? json::Json(originalAt) : json::Json(nullptr);
  result["inputDelay"] = std::move(inputDelay);
  return result;
}

void NativeCaptureState::setSink(std::shared_ptr<quva::RealtimeExternalFrameSink> sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

void NativeCaptureState::dropSink() {
  std::shared_ptr<quva::RealtimeExternalFrameSink> released;
  {
    std::lock_guard guard(lock_);
    // Moving leaves sink_ null; if this is the last reference, the sink is destroyed after the
    // lock is released.
    released = std::move(sink_);
  }
}

bool NativeCaptureState::hasSink() const {
  std::lock_guard guard(lock_);
  return sink_ != nullptr;
}

}  // namespace orvina::video
