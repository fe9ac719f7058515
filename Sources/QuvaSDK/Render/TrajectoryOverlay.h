#pragma once

#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <memory>
#include <optional>

namespace quva {

class TrajectoryBinding;

// What a trajectory binding needs of the overlay that shows its track: the overlay's link back to
// the binding, whether it may take the user's drags now, the pixel size of the media it maps points
// onto, and a way to end a drag in progress. The views' overlay implements it. Main thread only.
class TrajectoryOverlay {
 public:
  virtual ~TrajectoryOverlay() = default;

  virtual std::shared_ptr<TrajectoryBinding> binding() const = 0;
  virtual void setBinding(std::shared_ptr<TrajectoryBinding> binding) = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual std::optional<RealtimeSize> resolvedMediaSize() const = 0;
  virtual void setResolvedMediaSize(std::optional<RealtimeSize> size) = 0;
  // Ends the drag in progress, if any, without sending more of it.
  virtual void cancelInteraction() = 0;
};

}  // namespace quva
