/*
 * Builds the SDK's storage managers, realtime managers and media services from one stored
 * configuration and runtime. Construction publishes the logger settings first and then makes or
 * takes the main API service. After that each create call only reads the stored fields and returns
 * a new object. Storage managers share the main API service, while a realtime manager gets a new
 * one unless a service was supplied at construction.
 */
#include "QuvaSDK/Core/QuvaClient.h"

#include "QuvaSDK/Core/Storage/QuvaStorageManager.h"
#include "QuvaSDK/Foundation/Storage/StorageManager.h"
#include "QuvaSDK/Realtime/QuvaRealtimeFactory.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManager.h"
#include "QuvaSDK/Service/Network/ApiService.h"

namespace quva {

namespace {

// Runs before the services are built, so the client's logger settings already hold for them.
const QuvaConfiguration& applyingLoggerState(const QuvaConfiguration& configuration) {
  QuvaLoggerState::shared().update(configuration.loggerOptions(), configuration.environment());
  return configuration;
}

}  // namespace

// Members initialise in the order the class declares them, and this relies on it: makeApiService
// reads configuration_ and runtime_, so both must stay declared above apiService_.
QuvaClient::QuvaClient(QuvaConfiguration configuration, QuvaRuntime runtime,
                       QuvaRealtimeFactory::Platform realtimePlatform)
    : configuration_(applyingLoggerState(configuration)),
      runtime_(std::move(runtime)),
      apiService_(makeApiService(apiBaseURL(configuration_.environment(), runtime_.settings))),
      realtimePlatform_(std::move(realtimePlatform)) {}

// The pointer is copied into apiService_ before the parameter is moved into realtimeApiOverride_,
// which holds because the class declares the fields in that order. Swapped, apiService_ would end
// up null.
QuvaClient::QuvaClient(QuvaConfiguration configuration, QuvaRuntime runtime, std::shared_ptr<ApiServicing> apiService,
                       QuvaRealtimeFactory::Platform realtimePlatform)
    : configuration_(applyingLoggerState(configuration)),
      runtime_(std::move(runtime)),
      apiService_(apiService),
      realtimeApiOverride_(std::move(apiService)),
      realtimePlatform_(std::move(realtimePlatform)) {}

std::shared_ptr<ApiServicing> QuvaClient::makeApiService(std::string baseURL) const {
  return std::make_shared<ApiService>(configuration_.apiKey(), std::move(baseURL), kRequestTimeout,
                                      runtime_.urlSession, *runtime_.clock);
}

std::shared_ptr<ApiServicing> QuvaClient::makeRealtimeApiService() const {
  if (realtimeApiOverride_) return realtimeApiOverride_;
  return makeApiService(realtimeApiBaseURL(configuration_.environment(), runtime_.settings));
}

std::shared_ptr<QuvaRealtimeManaging> QuvaClient::createRealtimeManager(RealtimeConfiguration options) const {
  // The factory reads the options here, so this must come before the next statement moves them
  // into the manager.
  QuvaRealtimeComponents components =
      QuvaRealtimeFactory::make(options, makeRealtimeApiService(), runtime_, realtimePlatform_);
  return QuvaRealtimeManager::make(std::move(options), std::move(components),
                                   {runtime_.sdkExecutor, runtime_.mainExecutor, runtime_.sleeper});
}

std::shared_ptr<QuvaStorageManaging> QuvaClient::createStorageManager() const {
  // The key is checked here and not in the constructor, so a client with an empty key can still be
  // made and can still create media services.
  configuration_.validate();
  return QuvaStorageManager::make(apiService_, runtime_.urlSession, StorageManagerOptions::fromSettings(runtime_.settings),
                                  *runtime_.clock, *runtime_.sleeper);
}

std::shared_ptr<MediaServicing> QuvaClient::createMediaService(RealtimeModel model) const {
  return std::make_shared<MediaService>(model, FrameInterpolationSupport(realtimePlatform_.frameInterpolation));
}

}  // namespace quva
