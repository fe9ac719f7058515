// The one place that picks the process's RTC engine: the loopback engine, joining channels of the
// room hub named by the settings, with the settings' RTC application id. The rest of the SDK knows
// only the engine interfaces.

#include "Platform/Async/Clock.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/Settings/Settings.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"

#include <boost/asio/thread_pool.hpp>

namespace quva {

namespace {

using orvina::platform::Settings;
using orvina::platform::rtc_loopback::LoopbackRtcEngine;
using orvina::platform::rtc_loopback::LoopbackRtcEngineProvider;

// Lives until the process exits: then the engine (and with it its threads and hub connections) is
// destroyed before the thread that runs the rooms' event and message queues is stopped and joined.
class ProcessRtcEngine {
 public:
  ProcessRtcEngine() {
    const auto& settings = Settings::current();
    LoopbackRtcEngine::Options options;
    options.hubAddress = settings.roomHubAddress;
    options.settings = settings;
    provider_ = std::make_shared<LoopbackRtcEngineProvider>(std::move(options));
    manager_ = RtcEngineManager::make(
        settings.rtcAppId, provider_,
        RtcRuntime{queues_.get_executor(), &orvina::platform::SystemClock::shared(),
                   &orvina::platform::AsioSleeper::shared()});
  }
  ~ProcessRtcEngine() { provider_->destroySharedEngine(); }
  ProcessRtcEngine(const ProcessRtcEngine&) = delete;
  ProcessRtcEngine& operator=(const ProcessRtcEngine&) = delete;

  const std::shared_ptr<RtcEngineManager>& manager() const { return manager_; }

 private:
  // The rooms' event queues, message queues and the camera event queue (each a strand on it): their
  // handlers take the platform's locks, so they stay off the main thread.
  boost::asio::thread_pool queues_{1};
  std::shared_ptr<LoopbackRtcEngineProvider> provider_;
  std::shared_ptr<RtcEngineManager> manager_;
};

}  // namespace

std::shared_ptr<RtcEngineManager> RtcEngineManager::shared() {
  static ProcessRtcEngine engine;
  return engine.manager();
}

}  // namespace quva
