#include "OrvinaQuvaVideo/Session/QuvaSessionSdk.h"

#include "Platform/Errors/PlatformError.h"
#include "QuvaSDK/Core/QuvaClient.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"

namespace orvina::video {
namespace {

// The command's failure line on standard error names the setting (the host hears only
// "native_video_failed").
[[noreturn]] void refuse(const std::string& message) {
  throw quva::QuvaError(quva::QuvaErrorCode::invalidConfiguration, message);
}

}  // namespace

std::shared_ptr<quva::QuvaClient> QuvaSessionSdk::makeClient(std::string_view apiKey) {
  if (!settings_.problems.empty()) {
    std::string message;
    for (const auto& problem : settings_.problems) message += (message.empty() ? "" : "; ") + problem.message;
    refuse(message);
  }
  if (!runtime_) {
    try {
      runtime_ = quva::QuvaRuntime::production(mainThread_, settings_.settings);
    } catch (const platform::PlatformError& failure) {
      // The only setting the runtime opens is the extra certificate file, and reading it is the
      // platform failure it can meet.
      refuse(settings_.settings.extraCaFile ? std::string("QUVA_EXTRA_CA_FILE cannot be used: ") + failure.what()
                                            : std::string(failure.what()));
    } catch (const std::exception& failure) {
      // A thread (or another resource of the machine) the runtime could not get: no setting is at
      // fault, and a later start may find it.
      throw quva::QuvaError(quva::QuvaErrorCode::internalError,
                            std::string("The SDK's runtime could not be made: ") + failure.what());
    }
  }
  // No logger options: the SDK writes no log records for the host's sessions. The program never
  // switches frame interpolation on, so its managers get none: the machine's (OpenCV) is neither
  // linked nor loaded.
  return std::make_shared<quva::QuvaClient>(
      quva::QuvaConfiguration(apiKey, quva::QuvaEnvironment::china, quva::QuvaLoggerOption{}), *runtime_,
      quva::QuvaRealtimeFactory::Platform::live(std::make_shared<platform::UnsupportedFrameInterpolationPlatform>()));
}

std::shared_ptr<quva::QuvaRealtimeManaging> QuvaSessionSdk::makeRealtimeManager(
    quva::QuvaClient& client, const quva::RealtimeConfiguration& options) {
  return client.createRealtimeManager(options);
}

std::shared_ptr<quva::QuvaStorageManaging> QuvaSessionSdk::makeStorageManager(const quva::QuvaClient& client) {
  return client.createStorageManager();
}

}  // namespace orvina::video
