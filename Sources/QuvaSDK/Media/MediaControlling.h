#pragma once

#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Media/Camera/CameraControlling.h"
#include "QuvaSDK/Media/External/RealtimeExternalVideoSource.h"
#include "QuvaSDK/Media/Interaction/InteractionControlling.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// The one local media source of a realtime manager, camera or external, with the RTC engine's
// lifetime tied to it, and the interaction calls. Every member runs on the implementation's own
// executor, so every member is awaited.
class MediaControlling : public InteractionControlling {
 public:
  virtual boost::asio::awaitable<std::vector<CameraDevice>> listCameraDevices() = 0;
  virtual boost::asio::awaitable<std::shared_ptr<RealtimeVideoTrack>> currentTrack() = 0;
  virtual boost::asio::awaitable<std::optional<RealtimeVideoFormat>> currentVideoFormat() = 0;
  virtual boost::asio::awaitable<bool> isExternalVideo() = 0;
  virtual boost::asio::awaitable<bool> hasAudio() = 0;
  virtual boost::asio::awaitable<void> setCameraPreviewReadyHandler(CameraControlling::PreviewReadyHandler handler) = 0;
  virtual boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                              std::optional<std::string> deviceID,
                                                                              bool mirror, bool useMicrophone) = 0;
  virtual boost::asio::awaitable<RealtimeMediaStream> createExternalVideoStream(
      std::shared_ptr<RealtimeExternalVideoSource> source, std::optional<RealtimeVideoFormat> videoFormat) = 0;
  virtual boost::asio::awaitable<void> stopExternalVideoStream() = 0;
  virtual boost::asio::awaitable<void> startMicrophoneCapture() = 0;
  virtual boost::asio::awaitable<void> stopMicrophoneCapture() = 0;
  virtual boost::asio::awaitable<void> stopLocalCapture() = 0;
  virtual boost::asio::awaitable<void> stopLocalCameraStream() = 0;
  virtual boost::asio::awaitable<void> stopLocalStream() = 0;
  virtual boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) = 0;
  virtual boost::asio::awaitable<void> updateCameraFormat(RealtimeVideoFormat videoFormat) = 0;
  // True only when the stream's video track is the very object of currentTrack().
  virtual boost::asio::awaitable<bool> owns(RealtimeMediaStream stream) = 0;
};

}  // namespace quva
