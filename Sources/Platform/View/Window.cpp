/*
 * Routes injected input to views through raw pointers to the first responder and the pointer
 * target. Views report a subtree that leaves through viewLeaving(), which clears these pointers
 * before they can dangle.
 */
#include "Platform/View/Window.h"

#include "Platform/View/ScreenScale.h"

namespace orvina::platform {

namespace {
bool isWithin(const View* candidate, const View& root) {
  for (const View* view = candidate; view; view = view->superview()) {
    if (view == &root) return true;
  }
  return false;
}
}  // namespace

Window::Window(Size size, std::optional<double> backingScale, NotificationCenter& notifications)
    : notifications_(notifications),
      backingScale_(backingScale),
      contentView_(std::make_shared<View>(Rect{{0, 0}, size})) {
  contentView_->setWindow(this);
}

Window::~Window() {
  firstResponder_ = nullptr;
  pointerTarget_ = nullptr;
  // The content view may have other owners, so its whole tree is told that the window is gone.
  contentView_->setWindow(nullptr);
}

double Window::backingScaleFactor() const { return effectiveScreenScale(backingScale_); }

void Window::resignKey() {
  if (!isKey_) return;
  isKey_ = false;
  notifications_.post(kWindowDidResignKey, this);
}

bool Window::makeFirstResponder(View* view) {
  // Null passes the test and clears the first responder.
  if (view && (view->window() != this || !view->acceptsFirstResponder())) return false;
  firstResponder_ = view;
  return true;
}

void Window::sendPointer(const PointerEvent& event) {
  View* target = pointerTarget_;
  // A drag or release without a pressed view falls back to a hit test.
  if (event.phase == PointerPhase::down || event.phase == PointerPhase::moved || !target) {
    target = contentView_->hitTest(event.locationInWindow);
  }
  // Updated before delivery, so that a handler removing the pressed view lets viewLeaving() clear
  // it.
  if (event.phase == PointerPhase::down) pointerTarget_ = target;
  if (event.phase == PointerPhase::up) pointerTarget_ = nullptr;
  if (target) target->pointerEvent(event);
}

void Window::sendEscape() {
  if (firstResponder_) firstResponder_->escapePressed();
}

void Window::viewLeaving(View& view) {
  if (isWithin(firstResponder_, view)) firstResponder_ = nullptr;
  if (isWithin(pointerTarget_, view)) pointerTarget_ = nullptr;
}

}  // namespace orvina::platform
