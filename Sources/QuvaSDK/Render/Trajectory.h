#pragma once

#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <cstddef>
#include <functional>
#include <string>

namespace quva {

// The identity of one trajectory: a new random UUID for every press that starts one. Equality and
// hashing use the UUID alone. A value.
struct TrajectoryID {
  std::string rawValue;
  friend bool operator==(const TrajectoryID&, const TrajectoryID&) = default;
};

// One sampled point of a trajectory. A value.
struct TrajectoryPoint {
  TrajectoryID id;
  // In the overlay's own coordinates, inside the visible video rectangle.
  RealtimePoint location;
  // Relative to the displayed media rectangle: 0 at its left or top edge, 1 at its right or bottom.
  RealtimePoint normalizedLocation;
  // Seconds of the monotonic media clock when the point was made.
  double timestamp = 0;
  friend bool operator==(const TrajectoryPoint&, const TrajectoryPoint&) = default;
};

}  // namespace quva

template <>
struct std::hash<quva::TrajectoryID> {
  std::size_t operator()(const quva::TrajectoryID& id) const noexcept { return std::hash<std::string>()(id.rawValue); }
};
