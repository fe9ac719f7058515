#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/View/View.h"

#include <deque>
#include <memory>
#include <optional>

namespace orvina::platform {

// A media clock running at rate 1 on the injected clock from a time that can be set. Main thread only.
class DisplayTimebase {
 public:
  explicit DisplayTimebase(const Clock& clock) : clock_(clock), anchor_(clock.now()) {}
  void setTime(MediaTime time);
  MediaTime time() const { return timeAt(clock_.now()); }
  MediaTime timeAt(Clock::TimePoint when) const;

 private:
  const Clock& clock_;
  Clock::TimePoint anchor_;
  MediaTime timeAtAnchor_ = MediaTime::zero();
};

enum class VideoGravity { resizeAspect, resizeAspectFill };

// Where a picture of `picture` size lands in `bounds`: whole and centred (aspect, letterboxed) or
// covering the bounds and centred (aspect fill, cropped by the layer's clip).
Rect aspectRect(Size picture, Rect bounds, VideoGravity gravity);

// One picture for the layer, timed on its timebase.
struct DisplaySample {
  PixelBuffer picture;
  MediaTime presentationTime;
  MediaTime duration;
  bool displayImmediately = false;
};

// A view that shows timed pictures: of the samples enqueued, the newest one due on its timebase at
// the time of a render (or one asked to display immediately) is shown until a newer one is due.
// Without a timebase it shows nothing. Few future samples are kept (kMaximumPending, dropping the
// oldest waiting one): pictures come from small pools that they must go back to. Draws over black
// letterboxing of its own; clips to its bounds. Main thread only.
class SoftwareDisplayLayer final : public View {
 public:
  static constexpr std::size_t kMaximumPending = 3;

  explicit SoftwareDisplayLayer(Rect frame);

  VideoGravity gravity = VideoGravity::resizeAspectFill;
  void setTimebase(std::shared_ptr<DisplayTimebase> timebase) { timebase_ = std::move(timebase); }
  const std::shared_ptr<DisplayTimebase>& timebase() const { return timebase_; }

  void enqueue(DisplaySample sample);
  // Drops the waiting samples; the picture shown stays.
  void flush() { pending_.clear(); }
  void flushAndRemoveImage();

  std::size_t pendingCount() const { return pending_.size(); }
  std::uint64_t droppedCount() const { return dropped_; }
  // The sample shown at `time`, after promoting the due ones (what a render at that time shows).
  const std::optional<DisplaySample>& currentSample(Clock::TimePoint time);

  void draw(Canvas& canvas, Clock::TimePoint time) override;

 private:
  std::shared_ptr<DisplayTimebase> timebase_;
  std::deque<DisplaySample> pending_;
  std::optional<DisplaySample> current_;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvina::platform
