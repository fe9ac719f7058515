#pragma once

#include "Platform/Async/Executor.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineDelegate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quva {

// The engine-wide delegate: watches the engine's own camera and tells the current native-capture
// session once that the camera is ready, or once that it failed.
//
// Engine callbacks arrive on any engine thread and take only the sink's own lock (a mutex, because
// they cross foreign threads). The session's callables run one at a time on the sink's serial queue
// (a strand), outside the lock. Every queued job carries its session's generation and does nothing
// once that session was replaced or ended: after endSession() returns, no new call of the old
// session's callables starts. Owned by the platform (shared, so that queued jobs hold it weakly).
class RtcCameraEventSink final : public RtcEngineDelegate, public std::enable_shared_from_this<RtcCameraEventSink> {
 public:
  using Ready = std::function<void()>;
  using Failure = std::function<void(const QuvaError&)>;

  static std::shared_ptr<RtcCameraEventSink> create(orvina::platform::Executor executor);

  // Opens a new session; an earlier one is dropped without being told.
  void beginSession(Ready ready, Failure failure);
  void endSession();
  // Fails the current session once; later failures and readiness are not reported.
  void reportFailure(const QuvaError& error);

  void onFirstLocalVideoFrame(int width, int height, int elapsedMs, RtcVideoSourceType sourceType) override;
  void onLocalVideoStateChanged(RtcLocalVideoStreamState state, int reason, RtcVideoSourceType sourceType) override;

 private:
  explicit RtcCameraEventSink(orvina::platform::Executor executor);

  struct Session {
    std::uint64_t id = 0;
    Ready ready;
    Failure failure;
    bool didDisplay = false;
    bool didBecomeReady = false;
    bool didFail = false;
  };

  // Caller holds lock_.
  void deliverReady(std::uint64_t sessionId);

  const orvina::platform::Strand queue_;
  std::mutex lock_;
  std::optional<Session> session_;
  std::uint64_t nextSessionId_ = 1;
};

}  // namespace quva
