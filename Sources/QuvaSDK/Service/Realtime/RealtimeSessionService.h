#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Service/Network/ApiServicing.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quva {

// The pause between two heartbeats. A cancelled sleep fails with the cancellation error.
struct RealtimeHeartbeatSleeper {
  static constexpr std::chrono::seconds kInterval{10};

  std::function<boost::asio::awaitable<void>()> sleep;

  // Sleeps `interval` on `sleeper`, which must outlive every loop that uses it.
  static RealtimeHeartbeatSleeper every(orvina::platform::Sleeper& sleeper,
                                        orvina::platform::Clock::Duration interval = kInterval);
  // 10 seconds on the calling coroutine's executor.
  static RealtimeHeartbeatSleeper live();
};

// Creates, keeps alive and closes the service's realtime sessions.
class RealtimeSessionServicing {
 public:
  // Called once when a heartbeat loop fails, and awaited by it.
  using HeartbeatFailureHandler = std::function<boost::asio::awaitable<void>(std::string sessionID, QuvaError error)>;

  virtual ~RealtimeSessionServicing() = default;

  // A new session with complete RTC join information. Fails with QuvaError.
  virtual boost::asio::awaitable<RealtimeSession> createSession(RealtimeModel model) = 0;
  // Replaces any running heartbeat with one for `sessionID`; returns at once.
  virtual void startHeartbeat(std::string sessionID, HeartbeatFailureHandler onFailure) = 0;
  // Ends the running heartbeat without a report; returns at once.
  virtual void stopHeartbeat() = 0;
  // Fails with QuvaError.
  virtual boost::asio::awaitable<void> closeSession(std::string sessionID) = 0;
};

// The only place that knows the session endpoints and their JSON. Session calls keep no state and
// run on the caller's executor; startHeartbeat and stopHeartbeat may be called from any thread.
//
// How the heartbeat works: one loop at a time, a coroutine owned by `heartbeatTask_` on a strand of
// the heartbeat executor. It sleeps one interval, sends PUT "/session/<id>/heartbeat" and goes on
// while the answer's status is absent or "ACTIVE". Every start and stop moves a shared version
// counter on; a loop checks its own version after every wait and, before reporting, claims the
// report by moving the counter past its version under the counter's lock. So a stopped or replaced
// loop never reports, even when its request answers after the stop, and a loop reports at most once.
// The loop holds only shared state (the API service, the sleeper, the counter), never the service.
class RealtimeSessionService final : public RealtimeSessionServicing {
 public:
  // `rtcAppID` is the RTC application identifier that join information must name (the setting the
  // RTC engine is created with, by default).
  RealtimeSessionService(std::shared_ptr<ApiServicing> apiService, const orvina::platform::Executor& heartbeatExecutor,
                         RealtimeHeartbeatSleeper heartbeatSleeper = RealtimeHeartbeatSleeper::live(),
                         std::string rtcAppID = builtInRtcAppID());
  // Moves the version on and cancels the loop: nothing is reported after this.
  ~RealtimeSessionService() override;
  RealtimeSessionService(const RealtimeSessionService&) = delete;
  RealtimeSessionService& operator=(const RealtimeSessionService&) = delete;

  boost::asio::awaitable<RealtimeSession> createSession(RealtimeModel model) override;
  void startHeartbeat(std::string sessionID, HeartbeatFailureHandler onFailure) override;
  void stopHeartbeat() override;
  boost::asio::awaitable<void> closeSession(std::string sessionID) override;

  static std::string builtInRtcAppID();

  // The answer of session creation and of the heartbeat, read leniently: a member that is absent,
  // null or of another type reads as absent.
  struct ConnectionPayload {
    std::optional<std::string> roomID;
    std::optional<std::string> token;
    std::optional<std::string> userID;
    std::optional<std::string> botName;
    std::optional<std::string> appID;
  };
  struct InvalidModelExtra {};
  // The join information as the string of a JSON object, as the object itself, or neither.
  using ModelExtra = std::variant<std::string, ConnectionPayload, InvalidModelExtra>;
  struct SessionPayload {
    std::optional<std::string> sessionUID;
    std::optional<std::string> userUID;
    std::optional<std::string> status;
    std::optional<ModelExtra> modelExtra;
    std::optional<std::string> closeReason;

    static SessionPayload read(const nlohmann::json& data);
  };

 private:
  struct HeartbeatVersion {
    std::mutex lock;
    std::uint64_t value = 0;
  };
  struct HeartbeatContext {
    std::shared_ptr<ApiServicing> apiService;
    RealtimeHeartbeatSleeper sleeper;
    std::shared_ptr<HeartbeatVersion> versionState;
    std::uint64_t version;
    std::string sessionID;
    HeartbeatFailureHandler onFailure;
  };

  static std::optional<RealtimeSessionConnection> makeConnection(const std::optional<ModelExtra>& modelExtra,
                                                                 const std::string& rtcAppID);
  static RealtimeSession makeSession(const SessionPayload& payload, bool requiresConnection, const std::string& rtcAppID);
  static boost::asio::awaitable<RealtimeSession> heartbeatSession(const std::string& sessionID,
                                                                  ApiServicing& apiService);
  static boost::asio::awaitable<void> runHeartbeat(HeartbeatContext context);
  static bool isCurrent(const HeartbeatContext& context);

  const std::shared_ptr<ApiServicing> apiService_;
  const orvina::platform::Executor heartbeatExecutor_;
  const RealtimeHeartbeatSleeper heartbeatSleeper_;
  const std::string rtcAppID_;

  std::mutex heartbeatLock_;  // taken before the version's lock
  const std::shared_ptr<HeartbeatVersion> heartbeatVersion_ = std::make_shared<HeartbeatVersion>();
  orvina::platform::Task<void> heartbeatTask_;
};

}  // namespace quva
