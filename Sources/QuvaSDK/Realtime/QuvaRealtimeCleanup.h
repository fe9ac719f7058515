#pragma once

#include "QuvaSDK/Media/MediaControlling.h"
#include "QuvaSDK/Realtime/QuvaRealtimeLifecycleManager.h"
#include "QuvaSDK/Realtime/RealtimeConnectionClosing.h"
#include "QuvaSDK/Realtime/RealtimeGenerationStopping.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quva {

// The teardown work of one termination scope. Never fails: each failing step is logged as an
// error-level "Realtime" record and skipped. Scope `generation` stops the generation only (its
// stored parameters stay); `connection` also stops the microphone and tears the connection down;
// `all` first waits for the local capture stop and last stops the local source, which gives the RTC
// engine back. Runs on any executor; each call hops to its component's own.
boost::asio::awaitable<CleanupResult> cleanupRealtime(TerminationScope scope, std::string taskID,
                                                      std::shared_ptr<MediaControlling> mediaController,
                                                      std::shared_ptr<RealtimeConnectionClosing> connectionManager,
                                                      std::shared_ptr<RealtimeGenerationStopping> generationManager);

}  // namespace quva
