#include "Platform/Interpolation/OpenCvFrameInterpolationPlatform.h"

#include "Platform/Async/AwaitOn.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Interpolation/FlowInterpolator.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cerrno>

namespace orvina::platform {

namespace {

constexpr const char* kDomain = "FrameInterpolation";

// The interpolator and the session's end, shared with a render in flight: a render that starts after
// the end (possible only on an injected executor, which end() cannot wait for) finds them alive and
// leaves its caller's picture alone.
struct RenderState {
  RenderState(std::int32_t width, std::int32_t height) : interpolator(width, height) {}

  interpolation::FlowInterpolator interpolator;
  std::atomic<bool> ended{false};
};

asio::awaitable<void> render(std::shared_ptr<RenderState> state, PixelBuffer previous, PixelBuffer current,
                             double phase, MutablePlaneView destination) {
  if (state->ended.load(std::memory_order_acquire)) co_return;
  state->interpolator.interpolate(previous, current, phase, destination);
  co_return;
}

// Owned by one interpolation manager and called on its strand; renders on its own thread (or the
// injected executor) and resumes the caller on the caller's executor.
class OpenCvInterpolationSession final : public FrameInterpolationSession {
 public:
  OpenCvInterpolationSession(const FrameInterpolationConfiguration& configuration,
                             const std::optional<Executor>& renderExecutor)
      : state_(std::make_shared<RenderState>(configuration.width, configuration.height)) {
    if (renderExecutor) {
      executor_ = *renderExecutor;
    } else {
      thread_.emplace(1);
      executor_ = thread_->get_executor();
    }
  }

  ~OpenCvInterpolationSession() override { end(); }

  bool canRead(const PixelBuffer& picture) const override { return state_->interpolator.accepts(picture); }

  // The caller keeps `destination` until this resumes it: the render writes into its pixels.
  asio::awaitable<void> interpolate(const InterpolationSourceFrame& previous, const InterpolationSourceFrame& current,
                                    double phase, MutablePixelBuffer& destination) override {
    if (state_->ended.load(std::memory_order_acquire)) {
      throw PlatformError(kDomain, ECANCELED, "The frame interpolation session has ended");
    }
    auto rendering =
        awaitOn(executor_, render(state_, previous.picture, current.picture, phase, destination.plane(0)));
    co_await std::move(rendering);
  }

  void end() override {
    if (state_->ended.exchange(true, std::memory_order_acq_rel)) return;
    // Runs the render in flight to its end, then lets the thread go.
    if (thread_) thread_->join();
  }

 private:
  const std::shared_ptr<RenderState> state_;
  std::optional<asio::thread_pool> thread_;
  Executor executor_;
};

}  // namespace

std::optional<FrameInterpolationConfiguration> OpenCvFrameInterpolationPlatform::makeConfiguration(
    std::int32_t width, std::int32_t height, int interpolatedFrameCount) const {
  if (interpolatedFrameCount != 1 || !interpolation::FlowInterpolator::canServe(width, height)) return std::nullopt;
  return FrameInterpolationConfiguration{width, height, {PixelFormat::bgra}, PixelFormat::bgra};
}

std::unique_ptr<FrameInterpolationSession> OpenCvFrameInterpolationPlatform::startSession(
    const FrameInterpolationConfiguration& configuration) {
  const bool bgraOnly = configuration.destinationPixelFormat == PixelFormat::bgra &&
                        configuration.sourcePixelFormats == std::vector<PixelFormat>{PixelFormat::bgra};
  if (!bgraOnly || !interpolation::FlowInterpolator::canServe(configuration.width, configuration.height)) {
    throw PlatformError(kDomain, EINVAL, "The configuration is not one of this frame interpolation's");
  }
  return std::make_unique<OpenCvInterpolationSession>(configuration, options_.renderExecutor);
}

}  // namespace orvina::platform
