/*
 * Picks the picture that is due on a settable timebase and draws it fitted into the layer.
 * enqueue() fills a short queue, currentSample() moves due samples from it into the shown one, and
 * draw() paints the result. Only the front of the queue is compared with the time, so samples must
 * arrive in presentation order.
 */
#include "Platform/View/SoftwareDisplayLayer.h"

#include "Platform/View/Canvas.h"

#include <algorithm>

namespace orvina::platform {

namespace {
constexpr std::int32_t kTimebaseScale = 1'000'000;
}

void DisplayTimebase::setTime(MediaTime time) {
  anchor_ = clock_.now();
  timeAtAnchor_ = time;
}

MediaTime DisplayTimebase::timeAt(Clock::TimePoint when) const {
  // Time 5 s set at the anchor gives 5.25 s when `when` is 250 ms later.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(when - anchor_).count();
  return timeAtAnchor_ + MediaTime(elapsed, kTimebaseScale);
}

Rect aspectRect(Size picture, Rect bounds, VideoGravity gravity) {
  if (picture.width <= 0 || picture.height <= 0 || bounds.size.width <= 0 || bounds.size.height <= 0) return bounds;
  const double across = bounds.size.width / picture.width;
  const double down = bounds.size.height / picture.height;
  // A 200x100 picture in 100x100 bounds has ratios 0.5 and 1. Aspect takes 0.5: 100x50 at y 25.
  // Aspect fill takes 1: 200x100 at x -50.
  const double factor = gravity == VideoGravity::resizeAspect ? std::min(across, down) : std::max(across, down);
  const Size size{picture.width * factor, picture.height * factor};
  return {{bounds.minX() + (bounds.size.width - size.width) / 2, bounds.minY() + (bounds.size.height - size.height) / 2},
          size};
}

SoftwareDisplayLayer::SoftwareDisplayLayer(Rect frame) : View(frame) { clipsToBounds = true; }

void SoftwareDisplayLayer::enqueue(DisplaySample sample) {
  if (sample.displayImmediately) {
    // Samples still waiting would otherwise replace this one once due. They do not count as
    // dropped.
    pending_.clear();
    current_ = std::move(sample);
    return;
  }
  if (pending_.size() == kMaximumPending) {
    pending_.pop_front();
    ++dropped_;
  }
  pending_.push_back(std::move(sample));
}

void SoftwareDisplayLayer::flushAndRemoveImage() {
  pending_.clear();
  current_.reset();
}

const std::optional<DisplaySample>& SoftwareDisplayLayer::currentSample(Clock::TimePoint time) {
  if (!timebase_) return current_;
  const MediaTime now = timebase_->timeAt(time);
  // When several samples are due, the loop passes over the older ones and keeps the last.
  while (!pending_.empty() && pending_.front().presentationTime <= now) {
    current_ = std::move(pending_.front());
    pending_.pop_front();
  }
  return current_;
}

void SoftwareDisplayLayer::draw(Canvas& canvas, Clock::TimePoint time) {
  if (!timebase_) return;
  const auto& sample = currentSample(time);
  if (!sample) return;
  const Size picture{double(sample->picture.width()), double(sample->picture.height())};
  canvas.fillRect(bounds(), Color::black());
  canvas.drawImage(sample->picture, aspectRect(picture, bounds(), gravity));
}

}  // namespace orvina::platform
