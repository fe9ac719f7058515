/*
 * Captures a chosen camera and passes its newest frames to the capture state. A start picks the
 * camera on the caller's side, then opens it on the input queue, where each frame goes through the
 * mailbox to the renderer. Two counters guard against late work: lifecycle_ tells an opening in
 * progress that a stop has run, and captureRun_ marks frames and posted drains of an ended capture
 * as stale.
 */
#include "OrvinaQuvaVideo/Camera/NativeCameraSource.h"

#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "Platform/Async/AwaitOn.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace orvina::video {

namespace asio = boost::asio;

std::shared_ptr<NativeCameraSource> NativeCameraSource::make(Dependencies dependencies, std::string cameraId,
                                                             std::int32_t width, std::int32_t height,
                                                             quva::RealtimeVideoEncoderPreference encoderPreference,
                                                             NativeCaptureState::Analysis analysis,
                                                             NativeInputDelay::Failure failure) {
  auto state = NativeCaptureState::make({dependencies.queue, dependencies.codecs, dependencies.clock,
                                         dependencies.sleeper},
                                        width, height, std::move(analysis), std::move(failure));
  // This is the output size frames are rendered to, not the camera's own format, which is chosen
  // when it opens.
  quva::RealtimeVideoFormat format;
  format.width = width;
  format.height = height;
  format.fps = kFrameRate;
  format.encoderPreference = encoderPreference;
  return std::shared_ptr<NativeCameraSource>(
      new NativeCameraSource(dependencies, std::move(cameraId), format, std::move(state)));
}

NativeCameraSource::NativeCameraSource(Dependencies dependencies, std::string cameraId,
                                       quva::RealtimeVideoFormat format, std::shared_ptr<NativeCaptureState> state)
    : cameras_(dependencies.cameras),
      queue_(dependencies.queue),
      cameraId_(std::move(cameraId)),
      format_(format),
      state_(std::move(state)) {}

std::vector<platform::PlatformCamera> NativeCameraSource::devices(const platform::CameraBackend& cameras) {
  std::vector<platform::PlatformCamera> offered;
  for (auto& camera : cameras.listCameras())
    if (camera.name != kOwnCameraName) offered.push_back(std::move(camera));
  return offered;
}

// The default camera appears twice: with A and B offered and B the default, the rows are "default"
// (labelled as B), A, B. When our own camera is the default it has been filtered out, so there is
// no "default" row.
json::Json NativeCameraSource::list(const platform::CameraBackend& cameras) {
  auto row = [](const std::string& id, const std::string& name) {
    return json::Json{{"deviceId", id}, {"id", id}, {"label", name}, {"name", name}, {"kind", "videoinput"}};
  };
  json::Json rows = json::Json::array();
  auto offered = devices(cameras);
  for (const auto& camera : offered)
    if (camera.isDefault) {
      rows.push_back(row(std::string(kDefaultCameraId), camera.name));
      break;
    }
  for (const auto& camera : offered) rows.push_back(row(camera.id, camera.name));
  return rows;
}

// The result points into `formats` and is valid only while that vector lives unchanged. Only an
// exact size match is preferred.
const platform::CameraFormat* NativeCameraSource::preferredFormat(const std::vector<platform::CameraFormat>& formats) {
  for (const auto& candidate : formats)
    if (candidate.width == kPreferredWidth && candidate.height == kPreferredHeight) return &candidate;
  return formats.empty() ? nullptr : &formats.front();
}

// The cameras are listed anew at each start, so an id that has since disappeared gives none.
std::optional<platform::PlatformCamera> NativeCameraSource::chooseCamera() const {
  // The listing is taken whole, so the default is found even when it is our own camera, and refused.
  for (auto& camera : cameras_.listCameras()) {
    bool chosen = cameraId_ == kDefaultCameraId ? camera.isDefault : camera.id == cameraId_;
    if (chosen) return camera.name == kOwnCameraName ? std::nullopt : std::optional(camera);
  }
  return std::nullopt;
}

asio::awaitable<void> NativeCameraSource::start(std::shared_ptr<quva::RealtimeExternalFrameSink> sink) {
  // The sink is set before the camera opens, so the first frames already have somewhere to go.
  state_->setSink(std::move(sink));
  co_await beginCapture();
}

asio::awaitable<void> NativeCameraSource::beginCapture() {
  if (running_) co_return;
  auto self = shared_from_this();
  // Taken before the first suspension. stop() advances the counter, so a different value later
  // means that a stop ran in between.
  std::uint64_t lifecycle = lifecycle_;
  auto camera = chooseCamera();
  if (!camera) throw NativeVideoFailure(NativeVideoError::captureFailed);
  // Parameters, not captures: a coroutine lambda's captures die with the lambda object.
  auto opening = platform::awaitOn(
      queue_, [](std::shared_ptr<NativeCameraSource> source, platform::PlatformCamera chosen,
                 std::uint64_t run) -> asio::awaitable<std::pair<std::int32_t, std::int32_t>> {
        co_return source->openOnQueue(chosen, run);
      }(self, *camera, lifecycle));
  auto size = co_await std::move(opening);
  if (lifecycle_ != lifecycle) {
    // A stop ran while the camera opened: it may have closed before the open, so close again.
    auto closing = platform::awaitOn(queue_, closeTask(self));
    co_await std::move(closing);
    throw NativeVideoFailure(NativeVideoError::captureFailed);
  }
  sourceGeometry_ = json::Json{{"width", size.first}, {"height", size.second}};
  running_ = true;
}

std::pair<std::int32_t, std::int32_t> NativeCameraSource::openOnQueue(const platform::PlatformCamera& camera,
                                                                       std::uint64_t lifecycle) {
  // A stop that ran before this task reached the queue is caught here, before the camera is
  // touched.
  if (lifecycle_ != lifecycle) throw NativeVideoFailure(NativeVideoError::captureFailed);
  closeOnQueue();
  auto input = cameras_.open(camera.id, queue_);
  const platform::CameraFormat* format = preferredFormat(input->formats());
  if (!format) throw NativeVideoFailure(NativeVideoError::captureFailed);
  // 1/30 s when a range of the format allows it; otherwise the format's first (fastest) duration.
  const platform::MediaTime wanted(1, std::int32_t(kFrameRate));
  std::optional<platform::MediaTime> duration;
  // A range of 1/60 to 1/15 s contains 1/30 s, so that is used. If the only range is 1/25 to 1/5
  // s, the camera runs at 1/25 s. A format without ranges is asked for 1/30 s.
  for (const auto& range : format->frameDurations)
    if (range.minimum.seconds() <= wanted.seconds() && range.maximum.seconds() >= wanted.seconds()) {
      duration = wanted;
      break;
    }
  if (!duration) duration = format->frameDurations.empty() ? wanted : format->frameDurations.front().minimum;
  input->configure(*format, *duration);
  // Numbered after closeOnQueue() has advanced the counter and before streaming starts, so the
  // first frame already carries the current run.
  std::uint64_t run = ++captureRun_;
  // The source owns the input, which is given these callbacks; a strong pointer here could keep
  // both alive forever.
  std::weak_ptr<NativeCameraSource> weak = shared_from_this();
  input->startStreaming(
      [weak, run](platform::CameraFrame frame) {
        auto self = weak.lock();
        if (self && self->captureRun_ == run) self->received(std::move(frame));
      },
      [](const platform::CameraBackendError&) {
        // A camera that goes away stops feeding the delay line, whose stall is what the host hears.
      });
  // Stored only once streaming has started: if an earlier step throws, input_ stays empty and the
  // local input is destroyed.
  input_ = std::move(input);
  return {format->width, format->height};
}

asio::awaitable<void> NativeCameraSource::stop() {
  // Advanced before the hop to the queue, so an opening still waiting there gives up and one
  // already under way fails when it resumes.
  ++lifecycle_;
  state_->dropSink();
  auto self = shared_from_this();
  auto closing = platform::awaitOn(queue_, closeTask(self, true));
  co_await std::move(closing);
  running_ = false;
}

// The delay line is closed only for a stop. The cleanup in beginCapture() closes just the camera,
// since the stop that caused it closes the line itself.
asio::awaitable<void> NativeCameraSource::closeTask(std::shared_ptr<NativeCameraSource> source, bool closeDelay) {
  source->closeOnQueue();
  if (closeDelay) source->state_->delay().closeOnQueue();
  co_return;
}

void NativeCameraSource::closeOnQueue() {
  // Advancing the run first makes frames and drains still on their way stale. With no camera open
  // this is harmless, so it can be called repeatedly.
  ++captureRun_;
  if (input_) {
    input_->stopStreaming();
    input_.reset();
  }
  mailbox_.reset();
}

void NativeCameraSource::received(platform::CameraFrame frame) {
  // Only the newest frame waits: a queue that falls behind skips frames instead of lagging.
  mailbox_ = std::move(frame.picture);
  if (drainPosted_) return;
  drainPosted_ = true;
  // Posting instead of rendering here lets frames already queued replace the mailbox first: if A,
  // B and C arrive before the drain runs, only C is rendered. The weak pointer lets the source go
  // while a drain is pending.
  asio::post(queue_, [weak = weak_from_this(), run = captureRun_] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared even for an ended run; otherwise no later frame would post a drain again.
    self->drainPosted_ = false;
    if (self->captureRun_ == run) self->drainMailbox();
  });
}

void NativeCameraSource::drainMailbox() {
  if (!mailbox_) return;
  auto frame = std::move(*mailbox_);
  // Emptied before rendering, so a frame that fails is not tried again.
  mailbox_.reset();
  try {
    state_->append(frame);
  } catch (const NativeVideoFailure&) {
    // One frame the renderer could not make (its pool exhausted) is dropped alone; the sink stays.
    // A renderer that keeps failing starves the delay line, whose stall is reported as a failure.
    ++failedFrames_;
  }
}

}  // namespace orvina::video
