/*
 * Maintains a tree of views and answers layout, hit tests, coordinate conversion and animated
 * values from it. Adding or removing a child sets its superview and then passes the window down
 * its subtree; a window being left is told first, so that it can drop its pointers into that
 * subtree. Layout and hiding walk copies of the child lists, because the hooks they call may
 * change the tree.
 */
#include "Platform/View/View.h"

#include "Platform/View/Window.h"

#include <algorithm>

namespace orvina::platform {

namespace {
// The ease-in-ease-out curve at time share `t`: x(s) = t solved by bisection (x grows with s), then y(s).
double easeInEaseOutCurve(double t) {
  // One coordinate of a cubic Bezier curve from 0 to 1 with inner control values a and b. For 0
  // and 1 at s = 0.5 it gives 0.375 + 0.125 = 0.5.
  const auto bezier = [](double a, double b, double s) {
    const double r = 1 - s;
    return 3 * r * r * s * a + 3 * r * s * s * b + s * s * s;
  };
  double low = 0;
  double high = 1;
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2;
    (bezier(0.42, 0.58, mid) < t ? low : high) = mid;
  }
  return bezier(0, 1, (low + high) / 2);
}
}  // namespace

double ViewAnimation::valueAt(Clock::TimePoint time) const {
  if (time <= beginTime) return fromValue;
  // An empty duration jumps to the end value, which also keeps the division below from dividing by
  // zero.
  if (duration <= Clock::Duration::zero() || time >= beginTime + duration) return toValue;
  double progress = std::chrono::duration<double>(time - beginTime) / std::chrono::duration<double>(duration);
  if (easeInEaseOut) progress = easeInEaseOutCurve(progress);
  return fromValue + (toValue - fromValue) * progress;
}

View::~View() {
  // A child may live on with another owner, so its raw pointer back is cleared.
  for (const auto& child : subviews_) child->superview_ = nullptr;
}

void View::setFrame(Rect frame) {
  const bool resized = frame.size != frame_.size;
  frame_ = frame;
  // Children's frames are relative to this view, so a mere move leaves them as they are.
  if (!resized) return;
  for (const auto& child : subviews_) {
    if (child->resizesWithSuperview) child->setFrame(bounds());
  }
  needsLayout_ = true;
}

void View::addSubview(const std::shared_ptr<View>& child) { insertSubview(child, subviews_.size()); }

void View::insertSubview(const std::shared_ptr<View>& child, std::size_t index) {
  if (!child || child.get() == this) return;
  const auto keep = child;  // removal from the old superview may drop its last owner
  if (child->superview_) child->removeFromSuperview();
  // The index counts the list after the removal: moving A to 2 in A, B, C gives B, C, A. A larger
  // index means on top.
  subviews_.insert(subviews_.begin() + std::ptrdiff_t(std::min(index, subviews_.size())), child);
  child->superview_ = this;
  child->setWindow(window_);
}

void View::removeFromSuperview() {
  if (!superview_) return;
  // The superview may be the last owner, and the view is still used after the erase. The view must
  // be held by a shared_ptr.
  const auto keep = shared_from_this();
  auto& siblings = superview_->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
  superview_ = nullptr;
  setWindow(nullptr);
}

void View::setWindow(Window* window) {
  if (window_ == window) return;
  if (window_ && !window) window_->viewLeaving(*this);
  window_ = window;
  for (const auto& child : subviews_) child->setWindow(window);
  viewDidMoveToWindow();
}

void View::setHidden(bool hidden) {
  const bool hiding = hidden && !isHidden;
  isHidden = hidden;
  if (!hiding) return;
  // Empty, without throwing, for a view no shared_ptr owns.
  const auto keep = weak_from_this().lock();  // a handler may remove the view
  tellHidden(*this);
}

void View::tellHidden(View& view) {
  view.viewDidHide();
  // The copy also keeps the children alive while their handlers run.
  const auto children = view.subviews_;
  for (const auto& child : children) tellHidden(*child);
}

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* view = this; view; view = view->superview_) {
    if (view->isHidden) return true;
  }
  return false;
}

void View::layoutIfNeeded() {
  if (needsLayout_) {
    // Cleared first, so that a request made during layout() is kept for the next pass.
    needsLayout_ = false;
    layout();
  }
  const auto children = subviews_;
  for (const auto& child : children) child->layoutIfNeeded();
}

void View::layout() {}

View* View::hitTest(Point point) {
  if (isHidden || alpha < 0.01 || !frame_.contains(point)) return nullptr;
  Point local{point.x - frame_.origin.x, point.y - frame_.origin.y};
  // In a mirrored view 100 wide, x 30 becomes 70, where the children see it.
  if (isMirrored) local.x = frame_.size.width - local.x;
  // Topmost children come last, so they are asked first.
  for (auto child = subviews_.rbegin(); child != subviews_.rend(); ++child) {
    if (auto* hit = (*child)->hitTest(local)) return hit;
  }
  return this;
}

Point View::convertFromWindow(Point point) const {
  Point local = superview_ ? superview_->convertFromWindow(point) : point;
  local = {local.x - frame_.origin.x, local.y - frame_.origin.y};
  if (isMirrored) local.x = frame_.size.width - local.x;
  return local;
}

const ViewAnimation* View::animation(const std::string& key) const {
  const auto found = animations_.find(key);
  return found == animations_.end() ? nullptr : &found->second;
}

double View::presentedAlpha(Clock::TimePoint time) const {
  for (const auto& [key, record] : animations_) {
    // The first such record in key order wins, and a finished one still hides `alpha` until it is
    // removed.
    if (record.keyPath == "opacity") return record.valueAt(time);
  }
  return alpha;
}

void View::draw(Canvas&, Clock::TimePoint) {}

}  // namespace orvina::platform
