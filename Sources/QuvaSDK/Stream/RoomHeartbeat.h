#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quva {

// How a heartbeat loop waits between two heartbeats. A cancelled sleep ends with the cancellation
// error.
struct RoomHeartbeatSleeper {
  static constexpr std::chrono::seconds livePeriod{10};

  orvina::platform::Sleeper* sleeper = nullptr;
  orvina::platform::Clock::Duration period = livePeriod;

  static RoomHeartbeatSleeper live(orvina::platform::Sleeper& sleeper = orvina::platform::AsioSleeper::shared()) {
    return {&sleeper, livePeriod};
  }
};

// Tells the generation bot every period that the user is still in the room, with the room event
// "heartbeat"; the first one leaves one period after start(). A failing send is logged and the loop
// goes on: only stop(), another start(), destruction or the task's cancellation end it.
//
// Thread-safe: start() and stop() serialise on a task lock. The loop runs on the executor given at
// construction (the room controller's strand) and holds only its context, never the heartbeat.
// Every start and stop bumps a version counter, so a loop made stale while its cancellation is still
// being posted ends at its next check without sending: after stop() returns on the loop's
// executor, no heartbeat is sent.
class RoomHeartbeat {
 public:
  RoomHeartbeat(std::shared_ptr<RtcManaging> rtcManager, orvina::platform::Executor executor,
                RoomHeartbeatSleeper sleeper);
  ~RoomHeartbeat();
  RoomHeartbeat(const RoomHeartbeat&) = delete;
  RoomHeartbeat& operator=(const RoomHeartbeat&) = delete;

  void start(std::string userID);
  void stop();

 private:
  // Shared with the running loop.
  struct Cycle {
    std::mutex lock;
    std::uint64_t value = 0;

    std::uint64_t bump() {
      std::lock_guard guard(lock);
      return ++value;
    }
    bool isCurrent(std::uint64_t version) {
      std::lock_guard guard(lock);
      return value == version;
    }
  };
  struct Context {
    std::shared_ptr<RtcManaging> rtcManager;
    RoomHeartbeatSleeper sleeper;
    std::shared_ptr<Cycle> cycle;
    std::uint64_t version;
    std::string userID;
  };
  static boost::asio::awaitable<void> run(Context context);

  const std::shared_ptr<RtcManaging> rtcManager_;
  const orvina::platform::Executor executor_;
  const RoomHeartbeatSleeper sleeper_;
  const std::shared_ptr<Cycle> cycle_ = std::make_shared<Cycle>();
  std::mutex taskLock_;
  orvina::platform::Task<void> heartbeatTask_;
};

}  // namespace quva
