#pragma once

#include "Platform/Async/Executor.h"
#include "Platform/Async/HandlerSlot.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/SlotPostingExecutor.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Media/FrameInterpolationManager.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <atomic>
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
// starts a drain when none runs. A drain is a chain of steps on the strand: it takes the frame from
// the slot, posts each result to the output executor, where the listener runs, and takes the next
// step only once the listener has returned, so the consumer's speed paces it. After the last result
// of a frame the listener's side hops back only when the strand asked for a step meanwhile (a newer
// frame or a reset); otherwise the drain rests, and the next enqueue steps it at once, so a steady
// stream costs one post per frame and no coroutine. With interpolation on, a step awaits the manager
// in a task. Every reset opens a new generation and epoch: the drain stops at its next step (a
// resting one is let go), the waiting frame and the interpolation manager are dropped, and a cleanup
// task (close the manager, wait for the old drain's last step) is chained that the next drain waits
// for, so an old manager is always closed before a new one is made and nothing of an old drain is
// emitted once the reset has been awaited.
//
// Lives on its own strand: enqueue() and the accessors are called there; the awaitable operations hop
// there by themselves and resume on the caller's executor. Owned by the render controller through a
// shared pointer; a drain's steps hold it until the drain ends; releasing it cancels its tasks.
class RemoteVideoFramePipeline : public std::enable_shared_from_this<RemoteVideoFramePipeline> {
 public:
  // Runs on the output executor with a frame and its output token.
  using OutputListener = std::function<void(const RealtimeVideoFrame&, std::uint64_t)>;
  using ErrorListener = std::function<void(const QuvaError&)>;
  using SupportChecker = std::function<bool(RealtimeSize)>;
  // Makes the interpolation manager of a run from its first frame; none means unsupported. May throw.
  using ManagerFactory = std::function<std::shared_ptr<FrameInterpolationManaging>(const RealtimeVideoFrame&)>;

  struct Options {
    bool interpolationEnabled = false;
    std::uint64_t outputToken = 0;
    SupportChecker supportChecker;
    // Empty: no manager (this platform has no frame interpolation).
    ManagerFactory managerFactory;
    // Whether the device interpolates at all; empty: it does not (no frame interpolation was given).
    std::function<bool()> deviceSupportsInterpolation;
    orvina::platform::Executor outputExecutor;
    OutputListener outputListener;
    ErrorListener errorListener;
    // Keeps the thread behind the pipeline's executor while the pipeline or a hand-off to it lives.
    orvina::platform::ExecutorLease executorLease;
  };

  static std::shared_ptr<RemoteVideoFramePipeline> make(const orvina::platform::Executor& executor, Options options);
  ~RemoteVideoFramePipeline();

  const orvina::platform::Strand& strand() const { return strand_; }
  // The same strand in its concrete type, when the pipeline runs on an io_context.
  const std::optional<orvina::platform::IoContextStrand>& ioStrand() const { return ioStrand_; }
  // What keeps the strand's thread: held by whatever posts to the strand.
  const orvina::platform::ExecutorLease& executorLease() const { return executorLease_; }

  // On the strand. A frame of an older epoch is dropped; one of a newer epoch resets first.
  void enqueue(RealtimeVideoFrame frame, std::uint64_t outputToken);
  bool interpolationEnabled() const;
  std::uint64_t outputToken() const;

  // Switches interpolation and always resets processing (to the newer of both tokens), then waits for
  // the cleanup. Throws "FRAME_INTERPOLATION_UNSUPPORTED" and changes nothing when enabling is not
  // possible for the size (or, without a size, on this device).
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled, std::optional<RealtimeSize> videoSize,
                                                            std::uint64_t outputToken);
  // Resets processing when `outputToken` is newer than the pipeline's, then waits for the cleanup.
  boost::asio::awaitable<void> reset(std::uint64_t outputToken);
  boost::asio::awaitable<bool> isFrameInterpolationEnabled();

  static QuvaError unsupportedError(std::optional<RealtimeSize> videoSize);

 private:
  using TaskHandle = std::shared_ptr<orvina::platform::Task<void>>;
  using Frames = std::vector<RealtimeVideoFrame>;
  // One run of the drain: its generation and token, the results of its current frame not yet
  // emitted, the task of an interpolating step, and the signal of its end that a reset waits for.
  struct Drain {
    // Who takes the drain's next step. `busy`: the drain itself (a posted result that hops back, a
    // task, a wait for the cleanup). `outstanding`: a frame's last result is with the listener and
    // nobody yet; `stepWanted`: the same, but the strand asked for a step, which the listener's side
    // posts. `resting`: nobody; the strand steps it directly. Shared with the output executor.
    enum Output : int { resting, busy, outstanding, stepWanted };
    std::atomic<int> output{resting};
    std::int64_t generation = 0;
    std::uint64_t outputToken = 0;
    // The result with the listener: set on the strand before its post, read and cleared on the output
    // executor before that side hands the drain back (a posted step or the release of `resting`). The
    // post then carries only pointers, small enough for the executor's recycled handler memory.
    std::optional<RealtimeVideoFrame> emitted;
    Frames outputs;
    std::size_t nextOutput = 0;
    orvina::platform::Task<void> task;
    std::shared_ptr<orvina::platform::OneShot<bool>> ended;
  };

  RemoteVideoFramePipeline(const orvina::platform::Executor& executor, Options options);

  static boost::asio::awaitable<void> switchInterpolation(std::shared_ptr<RemoteVideoFramePipeline> self, bool enabled,
                                                          std::optional<RealtimeSize> videoSize, std::uint64_t outputToken);
  static boost::asio::awaitable<void> resetOnStrand(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                    std::uint64_t outputToken);
  static boost::asio::awaitable<bool> readInterpolationEnabled(std::shared_ptr<RemoteVideoFramePipeline> self);
  static boost::asio::awaitable<void> startAfter(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                 std::shared_ptr<Drain> drain, TaskHandle cleanup);
  static boost::asio::awaitable<void> processStep(std::shared_ptr<RemoteVideoFramePipeline> self,
                                                  std::shared_ptr<Drain> drain, RealtimeVideoFrame frame,
                                                  MediaTime sourceDuration);
  static boost::asio::awaitable<void> cleanUp(TaskHandle previousCleanup,
                                              std::shared_ptr<FrameInterpolationManaging> manager,
                                              std::shared_ptr<orvina::platform::OneShot<bool>> drainEnded);
  static boost::asio::awaitable<void> awaitEnd(TaskHandle task);
  // The drain's steps, on the strand.
  void step(const std::shared_ptr<Drain>& drain);
  // `rests`: the frame's last result; the drain rests after it unless a step is wanted meanwhile.
  void emit(const std::shared_ptr<Drain>& drain, RealtimeVideoFrame frame, bool rests);
  // Makes a resting drain take its next step, or has its outstanding result ask for one. On the strand.
  void wake(const std::shared_ptr<Drain>& drain);
  void finish(const std::shared_ptr<Drain>& drain);
  boost::asio::awaitable<Frames> process(const RealtimeVideoFrame& frame, MediaTime sourceDuration,
                                         std::int64_t generation);
  boost::asio::awaitable<Frames> interpolate(const RealtimeVideoFrame& frame, MediaTime sourceDuration,
                                             std::int64_t generation);
  boost::asio::awaitable<void> disableAfterFailure(QuvaError error);
  // True while the coroutine of `state` is not cancelled and `generation` is still current.
  bool isCurrent(const boost::asio::cancellation_state& state, std::int64_t generation) const;
  MediaTime frameDuration(MediaTime presentationTimeStamp);
  void resetProcessing(std::uint64_t outputToken);

  const orvina::platform::ExecutorLease executorLease_;  // first: it goes last
  std::optional<orvina::platform::IoContextStrand> ioStrand_;
  const orvina::platform::Strand strand_;
  const SupportChecker supportChecker_;
  const ManagerFactory managerFactory_;
  const std::function<bool()> deviceSupportsInterpolation_;
  const orvina::platform::Executor outputExecutor_;  // prepared for posting
  // A drain has one result out at a time: on an io_context it is posted in this memory (results of a
  // drain that a reset let go may overlap the next drain's, and take ordinary memory).
  orvina::platform::HandlerSlot outputMemory_;
  const std::optional<orvina::platform::SlotPostingExecutor> outputSlotExecutor_;
  const OutputListener outputListener_;
  const ErrorListener errorListener_;

  std::shared_ptr<FrameInterpolationManaging> interpolationManager_;
  std::optional<RealtimeVideoFrame> pendingFrame_;
  std::shared_ptr<Drain> drain_;
  // The last drain that ended by itself, made ready again by the next enqueue once nothing else holds
  // it: a steady stream starts a drain per frame, and this spares it an allocation each time.
  std::shared_ptr<Drain> idleDrain_;
  TaskHandle cleanupTask_;
  bool interpolationEnabled_;
  std::optional<RealtimeSize> interpolationVideoSize_;
  std::optional<MediaTime> previousPresentationTimeStamp_;
  std::int64_t generation_ = 0;
  std::uint64_t outputToken_;
};

}  // namespace quva
