// The realtime manager's local media streams: the refusals with their exact texts, the states that
// creation and stops report, the camera format and preset queries.

#include "ManagerHarness.h"

#include <functional>

namespace quva::testing {
namespace {

using State = RealtimeConnectionState;
using Call = std::function<boost::asio::awaitable<void>(QuvaRealtimeManager&)>;

// The three optionals are empty, so comparing a whole state with this one also checks that it
// carries nothing beyond its connection state, such as a task ID.
RealtimeState plain(State state) { return RealtimeState{state, std::nullopt, std::nullopt, std::nullopt}; }

// A camera stream whose preview has reported ready.
void cameraReady(ManagerHarness& h, RealtimeVideoFormat format = ManagerHarness::format(1920, 1080)) {
  // Set before the creation call, so that the media layer has a camera stream to hand back.
  h.media->nextStream = ManagerHarness::localStream(format, ManagerHarness::camera());
  const auto created = h.await(h.manager->createLocalCameraStream(format, std::nullopt, false, false));
  ASSERT_FALSE(created->error) << localizedDescription(created->error);
  // The handler has to be in place before it is called below, as an empty std::function throws. A
  // failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_TRUE(h.media->previewReadyHandler);
  // The handler takes a predicate that tells whether the readiness still holds. The new state
  // shows after the poll, not when the handler returns.
  h.media->previewReadyHandler([] { return true; });
  h.poll();
  ASSERT_EQ(h.current(), plain(State::ready));
}

// Connects with an external stream, which needs no preview to become ready. The camera stop and
// format update cases therefore run with an external stream as the current one.
void connected(ManagerHarness& h) {
  const auto stream = h.createExternal(ManagerHarness::format(1280, 720));
  const auto remote = h.await(h.manager->connect(stream));
  ASSERT_FALSE(remote->error) << localizedDescription(remote->error);
  ASSERT_EQ(h.current().connectionState, State::connected);
}

// The co_await drops the created stream, so that calls with different results fit one Call type.
// The lambda is a coroutine and captures nothing; m has to outlive it, which holds because the
// test awaits it while the harness exists.
const Call createCamera = [](QuvaRealtimeManager& m) -> boost::asio::awaitable<void> {
  co_await m.createLocalCameraStream(ManagerHarness::format(1920, 1080), std::nullopt, false, false);
};
// Passes no track at all: both cases that use this call expect a refusal about the current stream
// or the connection, not about the missing track.
const Call createExternal = [](QuvaRealtimeManager& m) -> boost::asio::awaitable<void> {
  co_await m.createExternalVideoStream(nullptr, std::nullopt);
};
const Call stopCamera = [](QuvaRealtimeManager& m) -> boost::asio::awaitable<void> {
  co_await m.stopLocalCameraStream();
};
const Call stopExternal = [](QuvaRealtimeManager& m) -> boost::asio::awaitable<void> {
  co_await m.stopExternalVideoStream();
};
const Call updateFormat = [](QuvaRealtimeManager& m) -> boost::asio::awaitable<void> {
  co_await m.updateCameraFormat(ManagerHarness::format(1280, 720));
};

// One refused call: setup brings a new harness into the state that forbids it, call makes the
// attempt, and message is compared in full, so a reworded text fails the test.
struct RefusalCase {
  const char* name;
  std::function<void(ManagerHarness&)> setup;
  Call call;
  const char* message;
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the object's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class LocalMediaRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal is INVALID_CONFIGURATION with its own text, reports no state, leaves the state as it
// was and reaches no component that changes anything.
TEST_P(LocalMediaRefusalTest, RefusesWithItsTextAndChangesNothing) {
  const auto& c = GetParam();
  ManagerHarness h;
  c.setup(h);
  // Taken after the setup, and followed by clearing both recordings, because the setup itself
  // creates streams or connects. What is found below then stems from the refused call alone.
  const auto before = h.current();
  h.states.clear();
  h.calls->clear();
  // Gives a creation that is wrongly let through a stream to work with, so that it would show as a
  // changed state or a recorded call.
  h.media->nextStream = ManagerHarness::localStream(ManagerHarness::format(1920, 1080), ManagerHarness::camera());

  const auto outcome = h.await(c.call(*h.manager));

  EXPECT_EQ(quvaErrorOf(outcome->error), QuvaError(QuvaErrorCode::invalidConfiguration, c.message));
  EXPECT_EQ(h.current(), before);
  EXPECT_TRUE(h.states.empty());
  EXPECT_EQ(*h.calls, std::vector<std::string>{});
}

const auto externalCurrent = [](ManagerHarness& h) { h.createExternal(ManagerHarness::format(1280, 720)); };
// Stops short of calling the preview handler, so the camera stream exists but its state is still
// preparing; cameraReady goes that one step further.
const auto cameraPreparing = [](ManagerHarness& h) {
  h.media->nextStream = ManagerHarness::localStream(ManagerHarness::format(1920, 1080), ManagerHarness::camera());
  h.await(h.manager->createLocalCameraStream(ManagerHarness::format(1920, 1080), std::nullopt, false, false));
};

// The connected cases also fix which check wins. A stream exists there too, yet creating another
// gives the connection text rather than "Stop the current local media stream"; and updating the
// format of an external stream gives the connection text while connected, but the preview text
// otherwise.
INSTANTIATE_TEST_SUITE_P(
    Messages, LocalMediaRefusalTest,
    ::testing::Values(
        RefusalCase{"camera over a current external stream", externalCurrent, createCamera,
                    "Stop the current local media stream before creating another one"},
        RefusalCase{"external over a current camera stream", [](ManagerHarness& h) { cameraReady(h); },
                    createExternal, "Stop the current local media stream before creating another one"},
        RefusalCase{"camera while connected", connected, createCamera,
                    "Local camera stream is unavailable during a realtime connection"},
        RefusalCase{"external while connected", connected, createExternal,
                    "Local external stream is unavailable during a realtime connection"},
        RefusalCase{"camera stop while connected", connected, stopCamera,
                    "Disconnect realtime before stopping the local camera stream"},
        RefusalCase{"external stop while connected", connected, stopExternal,
                    "Disconnect realtime before stopping the external video stream"},
        RefusalCase{"format update while connected", connected, updateFormat,
                    "Disconnect realtime before updating the camera format"},
        RefusalCase{"format update before the preview is ready", cameraPreparing, updateFormat,
                    "Camera preview must be ready before updating its format"},
        RefusalCase{"format update of an external stream", externalCurrent, updateFormat,
                    "Camera preview must be ready before updating its format"}));

TEST(RealtimeManagerMediaTest, ExternalStreamIsReadyWhenTheCallReturnsWithTheRemoteAudioMuted) {
  ManagerHarness h;
  // A volume other than zero is set first, so the 0.0 read at the end shows that creating the
  // stream muted the audio, not that nothing had been set.
  ASSERT_FALSE(h.await(h.manager->setRemoteAudioVolume(0.8f))->error);
  const auto stream = h.createExternal(ManagerHarness::format(1280, 720));

  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(h.states, (std::vector{plain(State::preparing), plain(State::ready)}));
  EXPECT_EQ(stream.videoTrack, h.media->track);
  EXPECT_EQ(*h.await(h.manager->remoteAudioVolume())->value, 0.0f);
}

TEST(RealtimeManagerMediaTest, CameraStreamStaysPreparingUntilItsCurrentPreviewReportsReady) {
  ManagerHarness h;
  h.media->nextStream = ManagerHarness::localStream(ManagerHarness::format(1920, 1080), ManagerHarness::camera());
  const auto created =
      h.await(h.manager->createLocalCameraStream(ManagerHarness::format(1920, 1080), "camera-1", true, false));
  ASSERT_FALSE(created->error) << localizedDescription(created->error);
  // The call has returned and the state is still preparing, unlike an external stream, which is
  // ready by then.
  EXPECT_EQ(h.states, std::vector{plain(State::preparing)});

  // A readiness the camera controller no longer stands behind changes nothing.
  h.media->previewReadyHandler([] { return false; });
  h.poll();
  EXPECT_EQ(h.current(), plain(State::preparing));

  h.media->previewReadyHandler([] { return true; });
  h.poll();
  // Two entries in all: the withdrawn readiness left no trace, not even a repeated preparing.
  EXPECT_EQ(h.states, (std::vector{plain(State::preparing), plain(State::ready)}));
}

TEST(RealtimeManagerMediaTest, ExternalStopWithACameraStreamDoesNothing) {
  ManagerHarness h;
  cameraReady(h);
  // cameraReady has already recorded states and calls, so they are cleared to leave just what the
  // stop does. With no connection, a stop of the wrong kind succeeds silently instead of being
  // refused.
  h.states.clear();
  h.calls->clear();
  EXPECT_FALSE(h.await(h.manager->stopExternalVideoStream())->error);
  EXPECT_TRUE(h.states.empty());
  EXPECT_EQ(*h.calls, std::vector<std::string>{});
  EXPECT_EQ(h.current(), plain(State::ready));
}

TEST(RealtimeManagerMediaTest, CameraStopIsRefusedWhileConnectedAndEndsIdleAfterDisconnect) {
  ManagerHarness h;
  cameraReady(h);
  h.media->stopsDropTrack = true;
  ASSERT_FALSE(h.await(h.manager->connect(RealtimeMediaStream{"stream-local", h.media->track}))->error);

  EXPECT_EQ(quvaErrorOf(h.await(h.manager->stopLocalCameraStream())->error).message(),
            "Disconnect realtime before stopping the local camera stream");
  h.await(h.manager->disconnect());
  // Disconnecting goes back to ready, not idle: the camera stream outlives the connection, so the
  // stop below still has something to stop.
  ASSERT_EQ(h.current().connectionState, State::ready);

  h.states.clear();
  const auto stopped = h.await(h.manager->stopLocalCameraStream());
  EXPECT_FALSE(stopped->error) << localizedDescription(stopped->error);
  // A stop reports a single state, with no intermediate one before idle.
  EXPECT_EQ(h.states, std::vector{plain(State::idle)});
  EXPECT_EQ(h.calls->back(), "media.stopLocalCameraStream");
}

TEST(RealtimeManagerMediaTest, PresetUpdateChangesOnlyTheSize) {
  ManagerHarness h;
  // Starts at 24 fps, a rate the preset does not name, so its origin can be told. The preset turns
  // 1920x1080 at 24 into 1536x1152 at 24; the full format after it replaces the rate as well,
  // giving 1280x720 at 15.
  cameraReady(h, ManagerHarness::format(1920, 1080, 24));
  h.states.clear();

  EXPECT_FALSE(h.await(h.manager->updateCameraFormat(RealtimeCameraPreset::resolution1536x1152))->error);
  EXPECT_FALSE(h.await(h.manager->updateCameraFormat(ManagerHarness::format(1280, 720, 15)))->error);

  auto expected = ManagerHarness::format(1536, 1152, 24);
  ASSERT_EQ(h.media->cameraFormats.size(), 2u);
  EXPECT_EQ(h.media->cameraFormats[0], expected);
  EXPECT_EQ(h.media->cameraFormats[1], ManagerHarness::format(1280, 720, 15));
  // Both updates took place on a ready preview without a new state being reported.
  EXPECT_TRUE(h.states.empty());
}

TEST(RealtimeManagerMediaTest, CameraPresetFollowsTheCameraFormatSize) {
  struct Case {
    std::int64_t width;
    std::int64_t height;
    std::optional<CameraDevice> device;
    std::optional<RealtimeCameraPreset> preset;
  };
  // The first and last rows share a size and differ just in the device, so the missing preset of
  // the last comes from the source. The 1280x720 row has a camera format that matches no preset.
  const Case cases[] = {
      {1920, 1080, ManagerHarness::camera(), RealtimeCameraPreset::resolution1920x1080},
      {1152, 1536, ManagerHarness::camera(), RealtimeCameraPreset::resolution1152x1536},
      {1280, 720, ManagerHarness::camera(), std::nullopt},
      {1920, 1080, std::nullopt, std::nullopt},  // an external track has no camera format
  };
  for (const auto& c : cases) {
    ManagerHarness h;
    // The track is placed straight into the media layer without creating a stream, so the answers
    // come from the track and need no particular connection state.
    h.media->track = ManagerHarness::localStream(ManagerHarness::format(c.width, c.height), c.device).videoTrack;
    EXPECT_EQ(*h.await(h.manager->currentCameraPreset())->value, c.preset) << c.width << "x" << c.height;
    const auto format = *h.await(h.manager->currentCameraVideoFormat())->value;
    // Whether there is a format depends on the device alone: the 1280x720 camera has one although
    // its preset is absent.
    EXPECT_EQ(format.has_value(), c.device.has_value());
  }
}

}  // namespace
}  // namespace quva::testing
