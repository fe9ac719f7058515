#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcManaging.h"
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"
#include "QuvaSDK/Stream/RoomControlling.h"
#include "QuvaSDK/Stream/RoomHeartbeat.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quva {

// Joins and leaves the session's RTC room and sends the events that steer a generation, through
// the RTC manager only.
//
// How it works: an actor on its own strand. Every operation hops onto the strand; the waits of
// join, leave and the target-size change give the strand up, so every step after a wait re-checks
// the state and the join id. The state is joining (with a join id), joined (with the user id),
// idle, or leaving (a failed join being rolled back). A leave sets idle at once and runs as one
// background task that every concurrent leave() shares; joins are refused until it ends. The room
// heartbeat runs exactly while the state is joined.
//
// A leave first lets the message queue send what it holds (at most kLeaveDrainLimit), so that a
// "stop" queued behind a rate-limited message is not cancelled with the room.
//
// Owned through a shared pointer (make()); the leave task holds it weakly. Destroying the
// controller cancels its leave and its heartbeat.
class RoomController final : public RoomControlling, public std::enable_shared_from_this<RoomController> {
 public:
  static constexpr std::chrono::seconds kLeaveDrainLimit{1};

  struct Joining {
    std::uint64_t joinID;
  };
  struct Joined {
    std::string userID;
  };
  struct Idle {};
  struct Leaving {};
  using State = std::variant<Joining, Joined, Idle, Leaving>;

  // `sleeper` bounds the leave's drain; `heartbeatSleeper` paces the heartbeat. `timing` may be null.
  static std::shared_ptr<RoomController> make(std::shared_ptr<RtcManaging> rtcManager,
                                              const orvina::platform::Executor& executor,
                                              std::shared_ptr<RealtimeTiming> timing,
                                              orvina::platform::Sleeper& sleeper,
                                              RoomHeartbeatSleeper heartbeatSleeper);
  ~RoomController() override;

  boost::asio::awaitable<void> join(RealtimeSessionConnection connection, EnsureActive ensureActive) override;
  boost::asio::awaitable<void> leave() override;
  boost::asio::awaitable<void> startGeneration(std::string taskID, RealtimeVideoFormat videoFormat,
                                               std::optional<RealtimeSize> targetSize, RealtimeContext context,
                                               bool faceRestoration, bool paddingContain) override;
  boost::asio::awaitable<void> changeGenerationCondition(std::string taskID, RealtimeVideoFormat videoFormat,
                                                         std::optional<RealtimeSize> targetSize,
                                                         RealtimeContext context, bool faceRestoration,
                                                         bool paddingContain) override;
  boost::asio::awaitable<void> changeTargetSize(std::string taskID, RealtimeSize targetSize,
                                                EnsureActive ensureActive) override;
  boost::asio::awaitable<void> stopGeneration(std::string taskID) override;
  boost::asio::awaitable<void> sendTracks(std::string taskID, std::vector<RealtimePoint> points) override;

  // For tests and diagnostics; hops onto the strand.
  boost::asio::awaitable<State> state();

  // The debug record written after every event handed to the RTC manager.
  static std::string formatSignalLog(std::string_view text);

 private:
  RoomController(std::shared_ptr<RtcManaging> rtcManager, const orvina::platform::Executor& executor,
                 std::shared_ptr<RealtimeTiming> timing, orvina::platform::Sleeper& sleeper,
                 RoomHeartbeatSleeper heartbeatSleeper);

  struct LeaveOperation {
    std::uint64_t id;
    std::shared_ptr<orvina::platform::Task<void>> task;
  };

  // Runs `body` on the strand and returns to the caller's executor.
  template <class T>
  boost::asio::awaitable<T> onStrand(boost::asio::awaitable<T> body);

  enum class Signal { start, conditionChange };

  // The bodies of the operations, run on the strand. Member coroutines with parameters, not lambdas
  // with captures: g++ 12 mishandles captured state in coroutine lambdas.
  boost::asio::awaitable<State> stateOnStrand();
  boost::asio::awaitable<void> signalOnStrand(Signal signal, std::string taskID, RealtimeVideoFormat videoFormat,
                                              std::optional<RealtimeSize> targetSize, RealtimeContext context,
                                              bool faceRestoration, bool paddingContain);
  boost::asio::awaitable<void> stopOnStrand(std::string taskID);
  boost::asio::awaitable<void> tracksOnStrand(std::string taskID, std::vector<RealtimePoint> points);
  boost::asio::awaitable<void> joinOnStrand(RealtimeSessionConnection connection, EnsureActive ensureActive);
  boost::asio::awaitable<void> rollBack(std::uint64_t joinID, std::exception_ptr cause);
  boost::asio::awaitable<void> leaveOnStrand();
  static boost::asio::awaitable<void> performLeave(std::weak_ptr<RoomController> weak, std::uint64_t operationID);
  boost::asio::awaitable<void> changeTargetSizeOnStrand(std::string taskID, RealtimeSize targetSize,
                                                        EnsureActive ensureActive);
  // The joined user, or "RTC room is not joined".
  const std::string& requireJoined() const;
  bool isJoining(std::uint64_t joinID) const;
  // Hands the text to the RTC manager after optionally discarding pending messages; writes the
  // signal record. Errors leave as QuvaError.
  std::shared_ptr<RtcMessageTask> send(const std::string& text, bool reportFailure,
                                       const std::optional<std::string>& replacingPendingMessage, bool discardPending);

  const std::shared_ptr<RtcManaging> rtcManager_;
  const orvina::platform::Strand strand_;
  const std::shared_ptr<RealtimeTiming> timing_;
  orvina::platform::Sleeper& sleeper_;
  RoomHeartbeat heartbeat_;
  State state_ = Idle{};
  std::optional<LeaveOperation> leaveOperation_;
  std::uint64_t nextID_ = 1;
};

}  // namespace quva
