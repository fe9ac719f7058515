#pragma once

// A recording MediaControlling for the tests of orchestration: each call appends its name to a
// shared call log; the steps a teardown makes can be told to fail; the local track is settable.

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Media/MediaControlling.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quva::testing {

class RecordingMediaController final : public MediaControlling {
 public:
  explicit RecordingMediaController(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

  std::shared_ptr<RealtimeVideoTrack> track;
  std::set<std::string> failing;  // call names that throw a "MEDIA_ERROR"
  bool stopLocalStreamDropsTrack = true;

  boost::asio::awaitable<void> startInteraction(std::string, RealtimeVideoFormat) override { co_await record("media.startInteraction"); }
  boost::asio::awaitable<void> stopInteraction() override { co_await record("media.stopInteraction"); }
  boost::asio::awaitable<void> submitInteraction(InteractionFrame) override { co_return; }
  boost::asio::awaitable<std::vector<CameraDevice>> listCameraDevices() override { co_return std::vector<CameraDevice>{}; }
  boost::asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> currentTrack() override { co_return track; }
  boost::asio::awaitable<std::optional<RealtimeVideoFormat>> currentVideoFormat() override { co_return std::nullopt; }
  boost::asio::awaitable<bool> isExternalVideo() override { co_return false; }
  boost::asio::awaitable<bool> hasAudio() override { co_return false; }
  boost::asio::awaitable<void> setCameraPreviewReadyHandler(CameraControlling::PreviewReadyHandler) override { co_return; }
  boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat, std::optional<std::string>,
                                                                      bool, bool) override {
    throw QuvaError(QuvaErrorCode::mediaError, "not scripted");
  }
  boost::asio::awaitable<RealtimeMediaStream> createExternalVideoStream(std::shared_ptr<RealtimeExternalVideoSource>,
                                                                        std::optional<RealtimeVideoFormat>) override {
    throw QuvaError(QuvaErrorCode::mediaError, "not scripted");
  }
  boost::asio::awaitable<void> stopExternalVideoStream() override { co_await record("media.stopExternalVideoStream"); }
  boost::asio::awaitable<void> startMicrophoneCapture() override { co_await record("media.startMicrophoneCapture"); }
  boost::asio::awaitable<void> stopMicrophoneCapture() override { co_await record("media.stopMicrophoneCapture"); }
  boost::asio::awaitable<void> stopLocalCapture() override { co_await record("media.stopLocalCapture"); }
  boost::asio::awaitable<void> stopLocalCameraStream() override { co_await record("media.stopLocalCameraStream"); }
  boost::asio::awaitable<void> stopLocalStream() override {
    co_await record("media.stopLocalStream");
    if (stopLocalStreamDropsTrack) track.reset();
  }
  boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string) override {
    throw QuvaError(QuvaErrorCode::mediaError, "not scripted");
  }
  boost::asio::awaitable<void> updateCameraFormat(RealtimeVideoFormat) override { co_await record("media.updateCameraFormat"); }
  boost::asio::awaitable<bool> owns(RealtimeMediaStream) override { co_return false; }

 private:
  boost::asio::awaitable<void> record(std::string name) {
    calls_->push_back(name);
    if (failing.count(name)) throw QuvaError(QuvaErrorCode::mediaError, name + " failed");
    co_return;
  }

  std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace quva::testing
