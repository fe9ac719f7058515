#pragma once

namespace quva {

// Plain geometry in view or pixel units, origin top left, y downward. Values; any thread.
struct Point2D {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point2D&, const Point2D&) = default;
};

struct Size2D {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size2D&, const Size2D&) = default;
};

struct Rect2D {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect2D&, const Rect2D&) = default;
};

}  // namespace quva
