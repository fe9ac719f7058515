#include "OrvinaQuvaVideo/Session/QuvaSessionSdk.h"

#include "QuvaSDK/Core/QuvaClient.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"

namespace orvina::video {

std::shared_ptr<quva::QuvaClient> QuvaSessionSdk::makeClient(std::string_view apiKey) {
  if (!runtime_) runtime_ = quva::QuvaRuntime::production(mainThread_, settings_);
  // No logger options: the SDK writes no log records for the host's sessions.
  return std::make_shared<quva::QuvaClient>(
      quva::QuvaConfiguration(apiKey, quva::QuvaEnvironment::china, quva::QuvaLoggerOption{}), *runtime_);
}

std::shared_ptr<quva::QuvaRealtimeManaging> QuvaSessionSdk::makeRealtimeManager(
    quva::QuvaClient& client, const quva::RealtimeConfiguration& options) {
  return client.createRealtimeManager(options);
}

std::shared_ptr<quva::QuvaStorageManaging> QuvaSessionSdk::makeStorageManager(const quva::QuvaClient& client) {
  return client.createStorageManager();
}

}  // namespace orvina::video
