#pragma once

#include "Platform/View/View.h"
#include "Platform/View/ViewNotifications.h"

#include <memory>
#include <optional>

namespace orvina::platform {

// A headless window: a content view filling it, a backing scale, a first responder and key status.
// Input is injected: sendPointer() hit-tests a press and sends the drag and release to the view
// that took the press; sendEscape() goes to the first responder. Resigning key posts
// "windowDidResignKey" with the window as sender on its notification centre. Main thread only.
class Window {
 public:
  explicit Window(Size size, std::optional<double> backingScale = std::nullopt,
                  NotificationCenter& notifications = NotificationCenter::shared());
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::shared_ptr<View>& contentView() const { return contentView_; }
  // The scale of the window's backing store; 2.0 when none was given.
  double backingScaleFactor() const;
  void setBackingScale(std::optional<double> scale) { backingScale_ = scale; }

  bool isKeyWindow() const { return isKey_; }
  void makeKey() { isKey_ = true; }
  void resignKey();

  View* firstResponder() const { return firstResponder_; }
  // Refused (false) for a view that does not accept it or is not in this window.
  bool makeFirstResponder(View* view);

  void sendPointer(const PointerEvent& event);
  void sendEscape();

  NotificationCenter& notifications() const { return notifications_; }

 private:
  friend class View;
  void viewLeaving(View& view);

  NotificationCenter& notifications_;
  std::optional<double> backingScale_;
  std::shared_ptr<View> contentView_;
  bool isKey_ = false;
  View* firstResponder_ = nullptr;
  View* pointerTarget_ = nullptr;
};

}  // namespace orvina::platform
