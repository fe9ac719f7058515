#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/View/ViewGeometry.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvina::platform {

class Canvas;
class Window;

// A pointer event in window coordinates, as Window::sendPointer delivers it.
enum class PointerPhase { down, dragged, up, moved };
struct PointerEvent {
  PointerPhase phase = PointerPhase::down;
  Point locationInWindow;
  // 0 is the left (primary) button, 1 the right, 2 and above the others.
  int buttonNumber = 0;
};

// One keyed animation record: a property of the view going from one value to another over a span
// of the clock. Only "opacity" is evaluated when drawing; the others are records for their owners.
struct ViewAnimation {
  std::string keyPath;
  double fromValue = 0;
  double toValue = 1;
  Clock::TimePoint beginTime;
  Clock::Duration duration{};
  // Slow at both ends (the cubic curve through (0.42, 0) and (0.58, 1)) instead of linear.
  bool easeInEaseOut = false;
  // The value at `time`: the start value before the beginning, the end value after the end.
  double valueAt(Clock::TimePoint time) const;
};

// A headless view: a frame in its superview's coordinates, ordered children (the last is topmost),
// the window it is in, and what it draws. Every view is flipped (top-left origin). Subclasses
// override draw(), layout(), hit handling and window moves. Main thread only.
//
// Ownership: a superview owns its children (shared); a child knows its superview and window by raw
// pointer, cleared when it is removed, so a view never outlives what it points at through them.
class View : public std::enable_shared_from_this<View> {
 public:
  View() = default;
  explicit View(Rect frame) : frame_(frame) {}
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  // Children that resize with their superview get its new bounds.
  void setFrame(Rect frame);
  Rect bounds() const { return {{0, 0}, frame_.size}; }
  bool resizesWithSuperview = false;

  bool isHidden = false;
  // Sets isHidden; hiding tells the view and its descendants through viewDidHide().
  void setHidden(bool hidden);
  // Whether the view or one of its ancestors is hidden.
  bool isHiddenOrHasHiddenAncestor() const;
  double alpha = 1;
  bool clipsToBounds = false;
  // Draws the view and its children flipped horizontally about the view's centre.
  bool isMirrored = false;
  std::optional<Color> backgroundColor;

  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  Window* window() const { return window_; }
  // Adds on top, or at `index` (0 is the bottom). Moves the child from its old superview.
  void addSubview(const std::shared_ptr<View>& child);
  void insertSubview(const std::shared_ptr<View>& child, std::size_t index);
  void removeFromSuperview();

  // Layout runs before every render and when asked; the default lays out nothing.
  void setNeedsLayout() { needsLayout_ = true; }
  void layoutIfNeeded();

  // The deepest visible view under `point` (in this view's superview coordinates), or null.
  virtual View* hitTest(Point point);
  Point convertFromWindow(Point point) const;

  // Keyed animation records; adding under a key replaces the record there.
  void addAnimation(const std::string& key, ViewAnimation animation) { animations_[key] = std::move(animation); }
  const ViewAnimation* animation(const std::string& key) const;
  void removeAnimation(const std::string& key) { animations_.erase(key); }
  void removeAllAnimations() { animations_.clear(); }
  const std::map<std::string, ViewAnimation>& animations() const { return animations_; }
  // The alpha shown at `time`: an "opacity" animation's value there, else `alpha`.
  double presentedAlpha(Clock::TimePoint time) const;

  // Drawing in the view's own coordinates, after the background and before the children.
  virtual void draw(Canvas& canvas, Clock::TimePoint time);

  virtual void pointerEvent(const PointerEvent&) {}
  virtual void escapePressed() {}
  virtual bool acceptsFirstResponder() const { return false; }

 protected:
  virtual void layout();
  virtual void viewDidMoveToWindow() {}
  virtual void viewDidHide() {}

 private:
  friend class Window;
  void setWindow(Window* window);
  static void tellHidden(View& view);

  Rect frame_;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  bool needsLayout_ = true;
  std::map<std::string, ViewAnimation> animations_;
};

}  // namespace orvina::platform
