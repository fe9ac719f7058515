#pragma once

#include "QuvaSDK/Foundation/Media/CameraDevices.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// The local camera as the SDK's local media stream: permissions, format, preview, capture, camera
// switch, format update and microphone. The media controller is its only caller and runs one source
// and one operation at a time; the asynchronous members are awaited on the main thread.
class CameraControlling {
 public:
  // Run on the main thread once the preview of the active track shows live camera video; the
  // argument answers, from any thread, whether that track is still the active one.
  using PreviewReadyHandler = std::function<void(std::function<bool()> isStillCurrent)>;

  virtual ~CameraControlling() = default;

  // The capture back-end's cameras.
  virtual std::vector<CameraDevice> listCameraDevices() = 0;
  // The active track, or none.
  virtual std::shared_ptr<RealtimeVideoTrack> currentTrack() const = 0;
  // Whether the active stream was created with the microphone; false without one.
  virtual bool hasAudio() const = 0;
  // Replaces the one-shot handler (an empty function clears it).
  virtual void setPreviewReadyHandler(PreviewReadyHandler handler) = 0;
  // The stream "stream-local" with the track "video0".
  virtual boost::asio::awaitable<RealtimeMediaStream> createLocalCameraStream(RealtimeVideoFormat videoFormat,
                                                                              std::optional<std::string> deviceID,
                                                                              bool mirror, bool useMicrophone) = 0;
  // Starts the microphone once for a stream that wants it.
  virtual void startMicrophoneCapture() = 0;
  // Stops the microphone if this controller started it.
  virtual void stopMicrophoneCapture() = 0;
  // Never fails.
  virtual boost::asio::awaitable<void> stopLocalCameraStream() = 0;
  // Returns the same stream.
  virtual boost::asio::awaitable<RealtimeMediaStream> switchCamera(std::string deviceID) = 0;
  // Changes capture size and frame rate.
  virtual boost::asio::awaitable<void> updateVideoFormat(RealtimeVideoFormat videoFormat) = 0;
};

}  // namespace quva
