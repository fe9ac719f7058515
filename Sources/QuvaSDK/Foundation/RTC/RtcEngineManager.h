#pragma once

#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Foundation/RTC/RtcEngine.h"
#include "QuvaSDK/Foundation/RTC/RtcPlatform.h"
#include "QuvaSDK/Foundation/RTC/RtcRuntime.h"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quva {

// One loan of the process's RTC engine: its platform, created for this lease alone. Two leases are
// the same lease when their ids are equal. A value shared by its holders.
struct RtcEngineLease {
  std::shared_ptr<RtcPlatform> engine;
  std::string id;
};

// Lends the one RTC engine of the process, one lease at a time, to acquirers in first-come,
// first-served order. Releasing the active lease destroys its engine and makes a fresh engine for
// the next waiter.
//
// Thread-safe: one mutex serialises every operation, the engine factory and the engine destruction
// included, so creation and destruction never overlap. Waiters park on a one-shot without holding
// a thread and resume by a post to their own executor. A waiter cancelled at any point (before it
// waits, while it waits, or after a lease was handed to it) fails with the cancellation error, and
// a lease handed to it is released again. A waiter stays parked until it is served or cancelled,
// and its owner keeps the manager alive meanwhile (the process-wide instance lives for the process).
class RtcEngineManager {
 public:
  using MakeEngine = std::function<std::shared_ptr<RtcPlatform>(const std::string& appID)>;
  using DestroyEngine = std::function<void()>;

  RtcEngineManager(std::string appID, MakeEngine makeEngine, DestroyEngine destroyEngine);

  // The default callables: AgoraRtcPlatform::create over `provider`, and the provider's destruction
  // of its shared engine.
  static std::shared_ptr<RtcEngineManager> make(std::string appID, std::shared_ptr<RtcEngineProvider> provider,
                                                RtcRuntime runtime);

  // The process-wide instance, made on first use and kept for the life of the process. The engine it
  // lends is chosen in one place apart from this library, the RTC engine wiring (library
  // quva_sdk_rtc_wiring, SharedRtcEngineManager.cpp): whoever calls this links that library.
  static std::shared_ptr<RtcEngineManager> shared();

  // Throws QuvaError "RTC_ERROR" "RTC App ID cannot be empty" or "Failed to create RTC Engine", or
  // the cancellation error.
  boost::asio::awaitable<std::shared_ptr<const RtcEngineLease>> acquire();
  // Ignores a lease that is not the active one.
  void release(const std::shared_ptr<const RtcEngineLease>& lease);

  bool isLent() const;
  std::size_t waiterCount() const;

 private:
  struct Request {
    orvina::platform::OneShot<std::shared_ptr<const RtcEngineLease>> result;
    std::shared_ptr<const RtcEngineLease> granted;  // under lock_
  };

  // Callers hold lock_.
  std::shared_ptr<const RtcEngineLease> createLease();
  void releaseActiveLease(const std::shared_ptr<const RtcEngineLease>& lease);
  void fulfillNextRequest();
  // A cancelled waiter leaves the queue, or gives back the lease it was handed meanwhile.
  void withdraw(const std::shared_ptr<Request>& request);

  const std::string appID_;
  const MakeEngine makeEngine_;
  const DestroyEngine destroyEngine_;
  mutable std::mutex lock_;
  std::shared_ptr<const RtcEngineLease> activeLease_;
  std::deque<std::shared_ptr<Request>> requests_;
};

}  // namespace quva
