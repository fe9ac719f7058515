#pragma once

// A recording MediaControlling for the tests of orchestration: each call appends its name to a
// shared call log; the steps a teardown makes can be told to fail; the local track is settable.

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Media/MediaControlling.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quva::testing {

class RecordingMediaController final : public MediaControlling {
 public:
  explicit RecordingMediaController(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

  std::shared_ptr<RealtimeVideoTrack> track;
  std::set<std::string> failing;  // call names that throw a "MEDIA_ERROR"
  bool stopLocalStreamDropsTrack = true;
  // Scripted creations: the next created camera or external stream becomes the current one (with
  // its format and kind); without one a creation fails "not scripted".
  std::optional<RealtimeMediaStream> nextStream;
  bool externalVideo = false;
  std::optional<RealtimeVideoFormat> videoFormat;  // what currentVideoFormat() answers
  // The stops of one kind end the current stream when set.
  bool stopsDropTrack = false;
  std::vector<CameraDevice> devices;
  CameraControlling::PreviewReadyHandler previewReadyHandler;
  std::vector<RealtimeVideoFormat> cameraFormats;  // the formats of updateCameraFormat, in order
  std::vector<RealtimeVideoFormat> requestedCameraFormats;  // the formats of createLocalCameraStream, in order
  std::optional<RealtimeMediaStream> nextSwitchStream;

  boost::asio::awaitable<void> startInteraction(std::string, RealtimeVideoFormat) override { co_await record("media.startInteraction"); }
  boost::asio::awaitable<void> stopInteraction() override { co_await record("media.stopInteraction"); }
  boost::asio::awaitable<void> submitInteraction(InteractionFrame) override { co_return; }
  boost::asio::awaitable<std::vector<CameraDevice>> listCameraDevices() override { co_return devices; }
  boost::asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> currentTrack() override { co_return track; }
  boost::asio::awaitable<std::optional<RealtimeVideoFormat>> currentVideoFormat() override { co_return videoFormat; }
  boost::asio::awaitable<bool> isExternalVideo() override { co_return externalVideo; }
  boost::asio::awaitable<bool> hasAudio() override { co_return false; }
  boost::asio::awaitable<void> setCameraPreviewReadyHandler(CameraControlling::PreviewReadyHandler handler) override {
    previewReadyHandler = std::move(handler);
    co_return;
  }
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat format, std::optional<std::string>,
                                                                      bool, bool) override {
    requestedCameraFormats.push_back(format);
    co_return co_await create("media.createLocalCameraStream", false);
  }
  boost::asio::awaitable<RealtimeMediaStream> createExternalVideoStream(std::shared_ptr<RealtimeExternalVideoSource>,
                                                                        std::optional<RealtimeVideoFormat>) override {
    co_return co_await create("media.createExternalVideoStream", true);
  }
  boost::asio::awaitable<void> stopExternalVideoStream() override {
    co_await record("media.stopExternalVideoStream");
    if (stopsDropTrack) dropTrack();
  }
  boost::asio::awaitable<void> startMicrophoneCapture() override { co_await record("media.startMicrophoneCapture"); }
  boost::asio::awaitable<void> stopMicrophoneCapture() override { co_await record("media.stopMicrophoneCapture"); }
  boost::asio::awaitable<void> stopLocalCapture() override { co_await record("media.stopLocalCapture"); }
  boost::asio::awaitable<void> stopLocalCameraStream() override {
    co_await record("media.stopLocalCameraStream");
    if (stopsDropTrack) dropTrack();
  }
  boost::asio::awaitable<void> stopLocalStream() override {
    co_await record("media.stopLocalStream");
    if (stopLocalStreamDropsTrack) track.reset();
  }
  // A scripted switch makes `nextSwitchStream` the current stream; without one it fails "not scripted".
  boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) override {
    if (!nextSwitchStream) throw QuvaError(QuvaErrorCode::mediaError, "not scripted");
    co_await record("media.switchCamera:" + deviceID);
    const auto stream = *std::exchange(nextSwitchStream, std::nullopt);
    track = stream.videoTrack;
    videoFormat = track ? track->videoFormat() : std::nullopt;
    co_return stream;
  }
  boost::asio::awaitable<void> updateCameraFormat(RealtimeVideoFormat format) override {
    co_await record("media.updateCameraFormat");
    cameraFormats.push_back(format);
  }
  // Only a scripted creation's track counts as this controller's own.
  boost::asio::awaitable<bool> owns(RealtimeMediaStream stream) override {
    co_return ownsTrack && stream.videoTrack != nullptr && stream.videoTrack == track;
  }

 private:
  boost::asio::awaitable<void> record(std::string name) {
    calls_->push_back(name);
    if (failing.count(name)) throw QuvaError(QuvaErrorCode::mediaError, name + " failed");
    co_return;
  }

  boost::asio::awaitable<RealtimeMediaStream> create(std::string name, bool external) {
    if (!nextStream) throw QuvaError(QuvaErrorCode::mediaError, "not scripted");
    co_await record(name);
    const auto stream = *std::exchange(nextStream, std::nullopt);
    track = stream.videoTrack;
    externalVideo = external;
    videoFormat = track ? track->videoFormat() : std::nullopt;
    ownsTrack = true;
    co_return stream;
  }
  void dropTrack() {
    track.reset();
    externalVideo = false;
    videoFormat.reset();
  }

  std::shared_ptr<std::vector<std::string>> calls_;
  bool ownsTrack = false;
};

}  // namespace quva::testing
