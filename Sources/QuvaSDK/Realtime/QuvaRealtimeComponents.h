#pragma once

#include "QuvaSDK/Media/MediaControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeErrorManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeLifecycleManager.h"
#include "QuvaSDK/Render/RenderControlling.h"
#include "QuvaSDK/Service/Media/MediaService.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

#include <memory>

namespace quva {

// Every component of one realtime manager, as the factory wired them. The realtime manager keeps
// them for its life; nothing else holds them strongly, so dropping the record frees the graph.
struct QuvaRealtimeComponents {
  std::shared_ptr<QuvaRealtimeLifecycleManager> lifecycleManager;
  std::shared_ptr<QuvaRealtimeConnectionManager> connectionManager;
  std::shared_ptr<QuvaRealtimeGenerationManager> generationManager;
  std::shared_ptr<QuvaRealtimeErrorManager> errorManager;
  std::shared_ptr<MediaControlling> mediaController;
  std::shared_ptr<RenderControlling> renderController;
  std::shared_ptr<StreamGenerationControlling> streamController;
  std::shared_ptr<MediaServicing> mediaService;
  std::shared_ptr<RealtimeTiming> timing;
};

}  // namespace quva
