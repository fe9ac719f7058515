#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/FrameInterpolationManager.h"
#include "QuvaSDK/Foundation/Media/Geometry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quva {

// Between the remote frames and the render controller: keeps only the newest frame, gives each a
// duration from the spacing of presentation times, optionally interpolates between frames, and
// hands the results one at a time to the output listener with the output token of their epoch.
//
// How it works: enqueue() puts a frame into a slot of one (a newer frame replaces a waiting one) and
// starts a drain task when none runs; the drain takes frames from the slot and awaits the output
// listener for each result, so the consumer's speed paces it. Every reset opens a new generation and
// epoch: it cancels the drain, drops the waiting frame and the interpolation manager, and chains a
// cleanup task (close the manager, wait for the old drain) that the next drain waits for, so an old
// manager is always closed before a new one is made.
//
// Lives on its own strand: enqueue() and the accessors are called there; the awaitable operations hop
// there by themselves and resume on the caller's executor. Owned by the render controller through a
// shared pointer; a drain holds it while it runs; releasing it cancels its tasks.
class RemoteVideoFramePipeline : public std::enable_shared_from_this<RemoteVideoFramePipeline> {
 public:
  using OutputListener = std::function<boost::asio::awaitable<void>(RealtimeVideoFrame, std::uint64_t)>;
  using ErrorListener = std::function<void(const QuvaError&)>;
  using SupportChecker = std::function<bool(Size2D)>;
  // Makes the interpolation manager of a run from its first frame; none means unsupported. May throw.
  using ManagerFactory = std::function<std::shared_ptr<FrameInterpolationManaging>(const RealtimeVideoFrame&)>;

  struct Options {
    bool interpolationEnabled = false;
    std::uint64_t outputToken = 0;
    SupportChecker supportChecker;
    // Empty: no manager (this platform has no frame interpolation).
    ManagerFactory managerFactory;
    // Whether the device interpolates at all; empty: ask the system's frame interpolation platform.
    std::function<bool()> deviceSupportsInterpolation;
    OutputListener outputListener;
    ErrorListener errorListener;
  };

  static std::shared_ptr<RemoteVideoFramePipeline> make(const orvina::platform::Executor& executor, Options options);
  ~RemoteVideoFramePipeline();

  const orvina::platform::Strand& strand() const { return strand_; }

  // On the strand. A frame of an older epoch is dropped; one of a newer epoch resets first.
  void enqueue(RealtimeVideoFrame frame, std::uint64_t outputToken);
  bool interpolationEnabled() const;
  std::uint64_t outputToken() const;

  // Switches interpolation and always resets processing (to the newer of both tokens), then waits for
  // the cleanup. Throws "FRAME_INTERPOLATION_UNSUPPORTED" and changes nothing when enabling is not
  // possible for the size (or, without a size, on this device).
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled, std::optional<Size2D> videoSize,
                                                            std::uint64_t outputToken);
  // Resets processing when `outputToken` is newer than the pipeline's, then waits for the cleanup.
  boost::asio::awaitable<void> reset(std::uint64_t outputToken);
  boost::asio::awaitable<bool> isFrameInterpolationEnabled();

  static QuvaError unsupportedError(std::optional<Size2D> videoSize);

 private:
  using TaskHandle = std::shared_ptr<orvina::platform::Task<void>>;
  using Frames = std::vector<RealtimeVideoFrame>;

  RemoteVideoFramePipeline(const orvina::platform::Executor& executor, Options options);

  static boost::asio::awaitable<void> switchInterpolation(std::shared_ptr<RemoteVideoFramePipeline> self, bool enabled,
                                                          std::optional<Size2D> videoSize, std::uint64_t outputToken);
  static boost::asio::awaitable<void> resetOnStrand(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                    std::uint64_t outputToken);
  static boost::asio::awaitable<bool> readInterpolationEnabled(std::shared_ptr<RemoteVideoFramePipeline> self);
  static boost::asio::awaitable<void> drainFrames(std::weak_ptr<RemoteVideoFramePipeline> weak, TaskHandle cleanup,
                                                  std::int64_t generation, std::uint64_t outputToken);
  static boost::asio::awaitable<void> cleanUp(TaskHandle previousCleanup,
                                              std::shared_ptr<FrameInterpolationManaging> manager, TaskHandle drain);
  static boost::asio::awaitable<void> awaitEnd(TaskHandle task);
  boost::asio::awaitable<void> drainLoop(std::int64_t generation, std::uint64_t outputToken);
  boost::asio::awaitable<Frames> process(const RealtimeVideoFrame& frame, MediaTime sourceDuration,
                                         std::int64_t generation);
  boost::asio::awaitable<Frames> interpolate(const RealtimeVideoFrame& frame, MediaTime sourceDuration,
                                             std::int64_t generation);
  boost::asio::awaitable<void> disableAfterFailure(QuvaError error);
  // True while the coroutine of `state` is not cancelled and `generation` is still current.
  bool isCurrent(const boost::asio::cancellation_state& state, std::int64_t generation) const;
  MediaTime frameDuration(MediaTime presentationTimeStamp);
  void resetProcessing(std::uint64_t outputToken);
  void releaseDrainTask();

  const orvina::platform::Strand strand_;
  const SupportChecker supportChecker_;
  const ManagerFactory managerFactory_;
  const std::function<bool()> deviceSupportsInterpolation_;
  const OutputListener outputListener_;
  const ErrorListener errorListener_;

  std::shared_ptr<FrameInterpolationManaging> interpolationManager_;
  std::optional<RealtimeVideoFrame> pendingFrame_;
  TaskHandle drainTask_;
  TaskHandle cleanupTask_;
  bool interpolationEnabled_;
  std::optional<Size2D> interpolationVideoSize_;
  std::optional<MediaTime> previousPresentationTimeStamp_;
  std::int64_t generation_ = 0;
  std::uint64_t outputToken_;
};

}  // namespace quva
