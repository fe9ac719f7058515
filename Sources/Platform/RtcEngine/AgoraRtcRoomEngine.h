#pragma once

#include "Platform/RtcEngine/RtcEngineDelegate.h"
#include "Platform/RtcEngine/RtcEngineTypes.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace orvina::platform {

// The channel operations that a room needs of the RTC engine. The engine object implements it;
// operations ending in "Ex" act on the given connection. Statuses: 0 success, negative failure.
// Thread-safe as the engine is: the SDK's adapter serialises its calls with its own lock.
class AgoraRtcRoomEngine {
 public:
  virtual ~AgoraRtcRoomEngine() = default;

  // Installs the video frame observer (held weakly); returns whether the engine accepted it.
  virtual bool setVideoFrameDelegate(std::shared_ptr<RtcVideoFrameDelegate> delegate) = 0;
  // Installs, or with none removes, the audio frame observer (held weakly).
  virtual bool setAudioFrameDelegate(std::shared_ptr<RtcAudioFrameDelegate> delegate) = 0;
  // The format of the per-user playback audio handed to the audio observer.
  virtual RtcEngineStatus setPlaybackAudioFrameBeforeMixingParameters(int sampleRate, int channel,
                                                                       int samplesPerCall) = 0;
  // Joins `channelId` as `userAccount`; the outcome arrives later on `delegate` (held weakly).
  virtual RtcEngineStatus joinChannelEx(const std::string& token, const std::string& channelId,
                                        const std::string& userAccount, std::shared_ptr<RtcEngineDelegate> delegate,
                                        const RtcChannelMediaOptions& mediaOptions) = 0;
  virtual RtcEngineStatus leaveChannelEx(const std::string& channelId, const std::string& userAccount) = 0;
  virtual RtcEngineStatus updateChannelEx(const RtcChannelMediaOptions& mediaOptions,
                                          const RtcConnection& connection) = 0;
  virtual RtcEngineStatus muteRemoteVideoStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) = 0;
  virtual RtcEngineStatus muteRemoteAudioStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) = 0;
  virtual RtcEngineStatus adjustUserPlaybackSignalVolumeEx(RtcUid uid, int volume,
                                                           const RtcConnection& connection) = 0;
  // Writes the new stream's id into `streamId` on success.
  virtual RtcEngineStatus createDataStreamEx(int& streamId, const RtcDataStreamConfig& config,
                                             const RtcConnection& connection) = 0;
  virtual RtcEngineStatus sendStreamMessageEx(int streamId, std::span<const std::uint8_t> data,
                                              const RtcConnection& connection) = 0;
  virtual std::optional<RtcUserInfo> getUserInfoByUidEx(RtcUid uid, const RtcConnection& connection) = 0;
  virtual std::optional<RtcUserInfo> getUserInfoByUserAccountEx(const std::string& userAccount,
                                                                const RtcConnection& connection) = 0;
};

}  // namespace orvina::platform
