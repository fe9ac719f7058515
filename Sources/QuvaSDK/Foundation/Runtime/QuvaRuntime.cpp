/*
 * Assembles the runtime that SDK components share: executors, time, transport, stored values and
 * the media thread. production takes its transport from processUrlSession, so runtimes whose
 * lifetimes overlap in one process hold the same one.
 */
#include "QuvaSDK/Foundation/Runtime/QuvaRuntime.h"

#include "Platform/Async/IoContextThread.h"
#include "Platform/Http/CurlHttpTransport.h"

#include <mutex>

namespace quva {

using orvina::platform::CurlHttpTransport;
using orvina::platform::CurlHttpTransportOptions;
using orvina::platform::HttpTransport;
using orvina::platform::Settings;

std::shared_ptr<HttpTransport> QuvaRuntime::processUrlSession(const Settings& settings) {
  // Held weakly, so the worker thread stops once the last owner is gone rather than at static
  // destruction, after the io_contexts it posts to.
  static std::mutex lock;
  static std::weak_ptr<HttpTransport> current;
  std::lock_guard guard(lock);
  // The settings count only when a transport has to be made; a call that finds one alive returns
  // it whatever settings it was given.
  if (auto alive = current.lock()) return alive;
  auto made = std::make_shared<CurlHttpTransport>(CurlHttpTransportOptions::fromSettings(settings));
  current = made;
  return made;
}

QuvaRuntime QuvaRuntime::production(boost::asio::io_context& main, const Settings& settings) {
  QuvaRuntime runtime;
  runtime.mainExecutor = main.get_executor();
  runtime.sdkExecutor = main.get_executor();
  runtime.clock = &orvina::platform::SystemClock::shared();
  runtime.sleeper = &orvina::platform::AsioSleeper::shared();
  runtime.urlSession = processUrlSession(settings);
  runtime.qualityHistory = std::make_shared<orvina::platform::FileKeyValueStore>(settings.userDefaultsFile);
  runtime.settings = settings;
  runtime.remoteMediaThread = std::make_shared<orvina::platform::IoContextThread>();
  // The executor belongs to the thread made just above, so the thread has to exist first.
  runtime.remoteMediaExecutor = runtime.remoteMediaThread->executor();
  return runtime;
}

}  // namespace quva
