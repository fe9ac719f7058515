#pragma once

#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "OrvinaQuvaVideo/Output/CameraSinkWriting.h"
#include "OrvinaQuvaVideo/Render/NativePixelRenderer.h"
#include "Platform/Async/Clock.h"
#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvina::video {

// Fans the generated video of the current session out to the virtual camera and to descriptor 3
// ("remote" packets), sends small "input" packets of the camera, swaps in the plain privacy frame
// while the camera is muted, and reports "result-ready", "result-stale", "source-health" and
// "system-camera-error". A lease decides which frames belong to the current session.
//
// Thread-safe: one mutex guards the state; frames arrive on the SDK's delivery queue, camera copies
// on the camera's queue, the freshness check on its own strand, the rest on the main thread. Reports
// are queued under the mutex and written after it is released, in the order they were queued, by
// whichever caller finds the writer free: a host that reads its pipe slowly never holds the mutex,
// so the camera's copies and the frames go on. Lock order: this mutex, then the frame channel's or
// the writer's own.
class NativeOutputState : public std::enable_shared_from_this<NativeOutputState> {
 public:
  static constexpr double kStaleAfterMs = 500;
  static constexpr double kLockWaitLimitMs = 500;
  static constexpr double kHealthIntervalMs = 100;
  static constexpr double kInputIntervalMs = 75;
  static constexpr std::int32_t kInputMaximumEdge = 384;
  static constexpr auto kFreshnessInterval = std::chrono::milliseconds(100);
  // Reports waiting to be handed to the control output (which never waits for the host); more are
  // dropped.
  static constexpr std::size_t kMaximumQueuedReports = 1024;

  struct Dependencies {
    NativeControlOutput& output;
    NativeFrameOutput& frames;
    const platform::Clock& clock;
    platform::Sleeper& sleeper;          // paces the freshness check
    platform::Strand freshnessQueue;     // where the freshness check runs
    CameraSinkWriterFactory makeCamera;  // the virtual camera, made when the host turns it on
  };

  // Starts the freshness check at once; it runs every 100 ms until the state is released.
  static std::shared_ptr<NativeOutputState> make(Dependencies dependencies);

  NativeOutputState(const NativeOutputState&) = delete;
  NativeOutputState& operator=(const NativeOutputState&) = delete;

  void start(std::string sessionID, std::int64_t generation, std::uint64_t lease);
  // Without a lease ends the outputs whatever owns them; with one only if it owns them.
  bool stop(std::optional<std::uint64_t> lease = std::nullopt);
  void setMuted(bool muted);
  // Throws MediaFailure when the virtual camera cannot be made; the two frame switches stay applied.
  void configure(bool systemEnabled, bool bridgeEnabled, bool diagnosticEnabled);
  // One generated frame of the session holding `lease`.
  void receive(const platform::PixelBuffer& frame, std::uint64_t lease);
  // One camera frame, its wall-clock milliseconds, the lease of the capturing source.
  void analysis(const platform::PixelBuffer& frame, double wallMs, std::uint64_t lease);
  // The freshness timer's body; public so a caller can run it at a chosen instant.
  void checkFreshness();

  // Observation, for the host's state and tests.
  std::int64_t frameID() const;
  bool cameraEnabled() const;

 private:
  explicit NativeOutputState(Dependencies dependencies);

  struct Report {
    std::string type;
    json::Json fields;
  };

  // Under lock_.
  void queueReport(std::string type, json::Json fields);
  json::Json sessionFields() const;
  void dropCamera();
  void clearCamera();
  // Without lock_: writes every queued report, unless another caller is writing them.
  void flushReports();

  NativeControlOutput& output_;
  NativeFrameOutput& frames_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  platform::Strand freshnessQueue_;
  const CameraSinkWriterFactory makeCamera_;
  platform::Task<void> timer_;

  mutable std::mutex lock_;
  std::unique_ptr<CameraSinkWriting> camera_;
  std::optional<platform::PixelBuffer> privacyImage_;
  std::optional<NativePixelRenderer> privacyRenderer_;
  std::string sessionID_;
  std::int64_t generation_ = 0;
  std::int64_t frameID_ = 0;
  std::uint64_t lease_ = 0;
  bool active_ = false;
  bool muted_ = false;
  bool bridgeEnabled_ = true;
  bool diagnosticEnabled_ = true;
  double lastReceivedAt_ = 0;
  double healthAt_ = 0;
  double inputAt_ = 0;
  bool ready_ = false;
  std::deque<Report> reports_;
  std::uint64_t droppedReports_ = 0;

  // Held by the one caller writing reports, which takes lock_ inside it only to pop the next one.
  std::mutex writing_;
};

}  // namespace orvina::video
