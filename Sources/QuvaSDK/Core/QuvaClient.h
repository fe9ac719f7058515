#pragma once

#include "QuvaSDK/Core/QuvaConfiguration.h"
#include "QuvaSDK/Foundation/Runtime/QuvaRuntime.h"
#include "QuvaSDK/Core/Storage/QuvaStorageManaging.h"
#include "QuvaSDK/Realtime/QuvaRealtimeFactory.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"
#include "QuvaSDK/Service/Media/MediaService.h"
#include "QuvaSDK/Service/Network/ApiServicing.h"

#include <chrono>
#include <memory>

namespace quva {

// The entry object of the SDK: made once per session from a configuration, it hands out the storage
// manager, realtime managers and media services. Making a client sets the process-wide logger state,
// so the most recent client decides options and label language for every logger in the process. Shared by reference; its fields never change after construction,
// so any thread may use it.
class QuvaClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{15};

  // Realtime managers and media services on the machine's platform, its frame interpolation included
  // (QuvaRealtimeFactory::Platform::live(), taken now): a program that makes its clients this way
  // links quva_sdk_realtime_live, and with it OpenCV.
  QuvaClient(QuvaConfiguration configuration, QuvaRuntime runtime)
      : QuvaClient(std::move(configuration), std::move(runtime), QuvaRealtimeFactory::Platform::live()) {}
  // The test seam: `apiService` becomes the client's own service and also the one every realtime
  // manager talks through; the machine's platform as above.
  QuvaClient(QuvaConfiguration configuration, QuvaRuntime runtime, std::shared_ptr<ApiServicing> apiService)
      : QuvaClient(std::move(configuration), std::move(runtime), std::move(apiService),
                   QuvaRealtimeFactory::Platform::live()) {}
  // Every realtime manager is built on `realtimePlatform` (its RTC engine manager and its frame
  // interpolation among others), and every media service on its frame interpolation. A program
  // that never interpolates gives QuvaRealtimeFactory::Platform::live() an
  // UnsupportedFrameInterpolationPlatform; tests give their own engine manager, since the
  // process's reads the settings only once.
  QuvaClient(QuvaConfiguration configuration, QuvaRuntime runtime, QuvaRealtimeFactory::Platform realtimePlatform);
  QuvaClient(QuvaConfiguration configuration, QuvaRuntime runtime, std::shared_ptr<ApiServicing> apiService,
             QuvaRealtimeFactory::Platform realtimePlatform);

  QuvaClient(const QuvaClient&) = delete;
  QuvaClient& operator=(const QuvaClient&) = delete;

  const QuvaConfiguration& configuration() const { return configuration_; }
  const QuvaRuntime& runtime() const { return runtime_; }
  // The REST service on the environment's base URL; the storage manager's service.
  const std::shared_ptr<ApiServicing>& apiService() const { return apiService_; }

  // The API service for a new realtime manager: the seam's service when one was given, else a new
  // service on the environment's realtime base URL (each manager gets its own). Cannot fail.
  std::shared_ptr<ApiServicing> makeRealtimeApiService() const;

  // A new realtime manager with its own API service and components; the client keeps no reference
  // to it. Cannot fail (an empty key fails only at the service).
  std::shared_ptr<QuvaRealtimeManaging> createRealtimeManager(RealtimeConfiguration options) const;

  // A new storage manager over the client's own API service and the shared transport. Throws
  // QuvaError INVALID_API_KEY "API key cannot be empty" when the key is empty.
  std::shared_ptr<QuvaStorageManaging> createStorageManager() const;

  // A new media service for `model`. Cannot fail.
  std::shared_ptr<MediaServicing> createMediaService(RealtimeModel model) const;

 private:
  std::shared_ptr<ApiServicing> makeApiService(std::string baseURL) const;

  const QuvaConfiguration configuration_;
  const QuvaRuntime runtime_;
  const std::shared_ptr<ApiServicing> apiService_;
  const std::shared_ptr<ApiServicing> realtimeApiOverride_;
  const QuvaRealtimeFactory::Platform realtimePlatform_;
};

}  // namespace quva
