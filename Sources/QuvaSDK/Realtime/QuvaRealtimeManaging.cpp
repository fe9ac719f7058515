/*
 * Each overload fills in the arguments its caller left out and awaits one of the virtual forms,
 * which the implementation supplies, so no call chains through a second convenience form. Nothing
 * is stored here. Overload resolution goes by argument type, so the type of each forwarded value
 * decides which form runs. Parameters are taken by value and live in the coroutine frame until the
 * forwarded call completes.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"

namespace quva {
namespace {

// A camera format of `width` x `height` at 30 fps, no bitrate bounds, keeping the frame rate.
RealtimeVideoFormat cameraFormat(double width, double height) {
  // The casts drop any fraction instead of rounding, so 719.5 becomes 719; braces would reject an
  // implicit double to integer conversion.
  return {static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), 30, std::nullopt, std::nullopt,
          RealtimeVideoEncoderPreference::maintainFramerate};
}

}  // namespace

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::createExternalVideoStream(
    std::shared_ptr<RealtimeExternalVideoSource> source) {
  // The absent format is passed on as absent; no default is chosen here.
  co_return co_await createExternalVideoStream(std::move(source), std::nullopt);
}

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::createLocalCameraStream(
    RealtimeCameraPreset preset, std::optional<std::string> deviceID, bool mirror, bool useMicrophone) {
  // The model decides the preset sizes; with the one model they are fixed.
  (void)options();
  const RealtimeSize presetSize = size(preset);
  const RealtimeVideoFormat format = cameraFormat(presetSize.width, presetSize.height);
  // A RealtimeVideoFormat as first argument selects the virtual form; passing the preset again
  // would call this overload without end.
  co_return co_await createLocalCameraStream(format, std::move(deviceID), mirror, useMicrophone);
}

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::createLocalCameraStream(
    RealtimeVideoFormat videoFormat, bool mirror, bool useMicrophone) {
  co_return co_await createLocalCameraStream(std::move(videoFormat), std::nullopt, mirror, useMicrophone);
}

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::createLocalCameraStream(
    RealtimeVideoFormat videoFormat, std::optional<std::string> deviceID, bool mirror) {
  // The last false is the microphone; the caller's bool is the mirror flag.
  co_return co_await createLocalCameraStream(std::move(videoFormat), std::move(deviceID), mirror, false);
}

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::createLocalCameraStreamUsingMicrophone(
    RealtimeVideoFormat videoFormat, std::optional<std::string> deviceID, bool useMicrophone) {
  // Same parameter types as the form above, but here the caller's bool is the microphone and
  // mirror is fixed to false.
  co_return co_await createLocalCameraStream(std::move(videoFormat), std::move(deviceID), false, useMicrophone);
}

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::createLocalCameraStream(
    std::optional<std::string> deviceID, bool mirror, bool useMicrophone) {
  // The model is read from the options when the coroutine runs, and the format is held as a local
  // value across the await.
  const RealtimeVideoFormat format = traits(options().model).defaultCameraVideoFormat;
  co_return co_await createLocalCameraStream(format, std::move(deviceID), mirror, useMicrophone);
}

boost::asio::awaitable<void> QuvaRealtimeManaging::startGeneration(bool faceRestoration) {
  // The empty optional stands for the stored context, and its type selects the form taking a
  // context and a flag.
  const std::optional<RealtimeContext> stored;
  co_await startGeneration(stored, faceRestoration);
}

boost::asio::awaitable<void> QuvaRealtimeManaging::startGeneration(std::optional<RealtimeContext> context) {
  co_await startGeneration(std::move(context), false);
}

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::startGeneration(
    RealtimeMediaStream localStream, std::optional<RealtimeContext> context) {
  co_return co_await startGeneration(std::move(localStream), std::move(context), false);
}

boost::asio::awaitable<RealtimeMediaStream> QuvaRealtimeManaging::startGeneration(RealtimeMediaStream localStream,
                                                                                  bool faceRestoration) {
  const std::optional<RealtimeContext> stored;
  // With a stream first, a bool as second argument means face restoration with the stored context;
  // an optional context there means no face restoration.
  co_return co_await startGeneration(std::move(localStream), stored, faceRestoration);
}

}  // namespace quva
