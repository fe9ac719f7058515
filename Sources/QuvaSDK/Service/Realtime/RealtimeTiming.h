#pragma once

#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

// Times the stages of one generation start (session, room join, publication, first frame) with
// monotonic stamps, hands a RealtimeLaunchTiming snapshot to the embedding program's listener after
// every interesting stamp, and builds the bilingual start report.
//
// Thread-safe: called from the realtime manager, the connection manager and the controllers on their
// own executors; every field sits behind one mutex whose critical sections hold no waits and no
// callbacks. The listener is called later on the main executor, never with the lock held. Each
// delivery carries the revision and the listener id it was made for: it is dropped when a newer
// snapshot was delivered first, when the listener was replaced or removed meanwhile, or when the
// recorder is gone, so the listener sees snapshots in increasing revision order only.
class RealtimeTiming {
 public:
  // Stamps in clock nanoseconds.
  struct State {
    std::optional<std::uint64_t> startedAt;
    std::optional<std::uint64_t> sessionStartedAt;
    std::optional<std::uint64_t> sessionFinishedAt;
    std::optional<std::uint64_t> roomJoinStartedAt;
    std::optional<std::uint64_t> roomJoinFinishedAt;
    std::optional<std::uint64_t> publicationStartedAt;
    std::optional<std::uint64_t> publicationFinishedAt;
    std::optional<std::uint64_t> signalStartedAt;
    std::optional<std::uint64_t> firstFrameAt;
    std::optional<std::uint64_t> readyAt;
    std::optional<std::uint64_t> failureAt;
    std::optional<std::string> taskID;
    friend bool operator==(const State&, const State&) = default;
  };

  using Now = std::function<std::uint64_t()>;
  using Listener = std::function<void(const RealtimeLaunchTiming&)>;

  // `mainExecutor` is where the listener runs; `now` is the clock (the machine's uptime when none).
  explicit RealtimeTiming(orvina::platform::Executor mainExecutor, Now now = {});
  ~RealtimeTiming();
  RealtimeTiming(const RealtimeTiming&) = delete;
  RealtimeTiming& operator=(const RealtimeTiming&) = delete;

  // The uptime of `clock` in nanoseconds.
  static Now uptimeNanoseconds(const orvina::platform::Clock& clock = orvina::platform::SystemClock::shared());

  // Starts a fresh measurement, also while one is open.
  void begin();
  void beginSession();
  void finishSession();
  void beginRoomJoin();
  void finishRoomJoin();
  void beginPublication();
  void finishPublication();
  void beginSignal(std::string taskID);
  // Only for the task of beginSignal, and only once.
  void finishFirstFrame(std::string_view taskID);
  // Ends the measurement once the task's first frame is in and returns its stamps; none otherwise.
  // The caller writes format() of the result (info level, "Realtime", performance).
  std::optional<State> finish(std::string_view taskID);
  // Ends the measurement at a failure and writes the failure report; a "CANCELLED" failure leaves it
  // open and writes nothing.
  void finishFailure(const std::exception_ptr& error);
  // Replaces the listener (none removes it) and delivers the current snapshot to the new one.
  void setListener(Listener listener);

  static RealtimeLaunchTiming snapshot(const State& state);
  // The success report, its labels in the language of the logger's environment.
  static std::string format(const State& state);
  // The failure report, likewise.
  static std::string formatFailure(const State& state, const std::exception_ptr& error);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quva
