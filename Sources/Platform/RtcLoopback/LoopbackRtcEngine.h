#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Media/CameraBackend.h"
#include "Platform/Settings/Settings.h"
#include "QuvaSDK/Foundation/RTC/RtcEngine.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace orvina::platform::rtc_loopback {

// Engine statuses of the loopback engine (0 success, negative failure).
namespace loopback_status {
inline constexpr quva::RtcEngineStatus kFailed = -1;
inline constexpr quva::RtcEngineStatus kInvalidArgument = -2;
inline constexpr quva::RtcEngineStatus kNotReady = -3;
inline constexpr quva::RtcEngineStatus kNotSupported = -4;
inline constexpr quva::RtcEngineStatus kNotInitialized = -7;
inline constexpr quva::RtcEngineStatus kTooOften = -12;
inline constexpr quva::RtcEngineStatus kAlreadyInChannel = -17;
inline constexpr quva::RtcEngineStatus kNotInChannel = -113;
inline constexpr quva::RtcEngineStatus kPacketTooLarge = -114;
}  // namespace loopback_status

// Limits of the data stream, as a real network imposes them: a packet of at most 1 KiB, at most
// 60 packets and 30 KiB per rolling second on each connection.
inline constexpr std::size_t kDataStreamMaxPacketBytes = 1024;
inline constexpr std::size_t kDataStreamMaxPacketsPerSecond = 60;
inline constexpr std::size_t kDataStreamMaxBytesPerSecond = 30 * 1024;

// The RTC engine of this platform: joins channels of a LoopbackRoomHub over a local TCP connection
// per channel and moves raw NV12 video, 48 kHz mono PCM and data packets through it. Operations may
// be called from any thread and never call a delegate; callbacks run on the engine's own threads
// (events, video, audio; two more do the socket I/O and timers, and the camera). Delegates and observers
// are held weakly. destroy() (or the destructor) silences every delegate and joins the threads.
// Make it with create(): its jobs hold it weakly, and the handle create() returns destroys it when the
// last outside reference goes.
class LoopbackRtcEngine final : public quva::RtcEngine, public std::enable_shared_from_this<LoopbackRtcEngine> {
 public:
  struct Options {
    std::string hubAddress;  // "127.0.0.1:<port>"
    Settings settings;       // camera back-end selection
    std::shared_ptr<CameraBackend> cameras;  // default: the platform's cameras for `settings`
    const Clock* clock = nullptr;  // default: the system clock
    Sleeper* sleeper = nullptr;    // default: an Asio timer; paces statistics
    Clock::Duration statisticsPeriod = std::chrono::seconds(2);
  };

  static std::shared_ptr<LoopbackRtcEngine> create(const quva::RtcEngineConfig& config, Options options,
                                                   std::shared_ptr<quva::RtcEngineDelegate> delegate);
  ~LoopbackRtcEngine() override;
  LoopbackRtcEngine(const LoopbackRtcEngine&) = delete;
  LoopbackRtcEngine& operator=(const LoopbackRtcEngine&) = delete;

  // Leaves every channel, stops the camera and joins the engine's threads; afterwards every
  // operation answers kNotInitialized and no delegate is called. Idempotent.
  void destroy();

  // AgoraRtcRoomEngine.
  bool setVideoFrameDelegate(std::shared_ptr<quva::RtcVideoFrameDelegate> delegate) override;
  bool setAudioFrameDelegate(std::shared_ptr<quva::RtcAudioFrameDelegate> delegate) override;
  quva::RtcEngineStatus setPlaybackAudioFrameBeforeMixingParameters(int sampleRate, int channel,
                                                                    int samplesPerCall) override;
  quva::RtcEngineStatus joinChannelEx(const std::string& token, const std::string& channelId,
                                      const std::string& userAccount, std::shared_ptr<quva::RtcEngineDelegate> delegate,
                                      const quva::RtcChannelMediaOptions& mediaOptions) override;
  quva::RtcEngineStatus leaveChannelEx(const std::string& channelId, const std::string& userAccount) override;
  quva::RtcEngineStatus updateChannelEx(const quva::RtcChannelMediaOptions& mediaOptions,
                                        const quva::RtcConnection& connection) override;
  quva::RtcEngineStatus muteRemoteVideoStreamEx(quva::RtcUid uid, bool mute,
                                                const quva::RtcConnection& connection) override;
  quva::RtcEngineStatus muteRemoteAudioStreamEx(quva::RtcUid uid, bool mute,
                                                const quva::RtcConnection& connection) override;
  quva::RtcEngineStatus adjustUserPlaybackSignalVolumeEx(quva::RtcUid uid, int volume,
                                                         const quva::RtcConnection& connection) override;
  quva::RtcEngineStatus createDataStreamEx(int& streamId, const quva::RtcDataStreamConfig& config,
                                           const quva::RtcConnection& connection) override;
  quva::RtcEngineStatus sendStreamMessageEx(int streamId, std::span<const std::uint8_t> data,
                                            const quva::RtcConnection& connection) override;
  std::optional<quva::RtcUserInfo> getUserInfoByUidEx(quva::RtcUid uid, const quva::RtcConnection& connection) override;
  std::optional<quva::RtcUserInfo> getUserInfoByUserAccountEx(const std::string& userAccount,
                                                              const quva::RtcConnection& connection) override;

  // AgoraRtcCameraEngine.
  quva::RtcEngineStatus setVideoEncoderConfiguration(const quva::RtcVideoEncoderConfiguration& configuration) override;
  quva::RtcEngineStatus setVideoEncoderConfigurationEx(const quva::RtcVideoEncoderConfiguration& configuration,
                                                       const quva::RtcConnection& connection) override;
  quva::RtcEngineStatus enableLocalVideo(bool enabled) override;
  quva::RtcEngineStatus startCameraCapture(quva::RtcVideoSourceType sourceType,
                                           const quva::RtcCameraCapturerConfiguration& configuration) override;
  quva::RtcEngineStatus stopCameraCapture(quva::RtcVideoSourceType sourceType) override;
  quva::RtcEngineStatus startPreview(quva::RtcVideoSourceType sourceType) override;
  quva::RtcEngineStatus stopPreview(quva::RtcVideoSourceType sourceType) override;
  quva::RtcEngineStatus setupLocalVideo(const quva::RtcVideoCanvas& canvas) override;
  quva::RtcEngineStatus setDevice(quva::RtcMediaDeviceType type, const std::string& deviceId) override;

  // RtcEngine.
  quva::RtcEngineStatus enableVideo() override;
  quva::RtcEngineStatus enableLocalAudio(bool enabled) override;
  quva::RtcEngineStatus setExternalVideoSource(bool enable, bool useTexture,
                                               quva::RtcExternalVideoSourceKind kind) override;
  quva::RtcEngineStatus pushExternalVideoFrame(const quva::RtcExternalVideoFrame& frame, int videoTrackId) override;
  quva::RtcEngineStatus createCustomAudioTrack(quva::RtcAudioTrackType type,
                                               const quva::RtcAudioTrackConfig& config) override;
  quva::RtcEngineStatus destroyCustomAudioTrack(int trackId) override;
  quva::RtcEngineStatus pushExternalAudioFrameRawData(std::span<const std::uint8_t> data, int samples, int sampleRate,
                                                      int channels, int trackId, double timestampMs) override;

 private:
  struct State;
  LoopbackRtcEngine(const quva::RtcEngineConfig& config, Options options,
                    std::shared_ptr<quva::RtcEngineDelegate> delegate);
  void start();

  std::unique_ptr<State> state_;
  friend struct EngineAccess;
};

// Makes the process's one LoopbackRtcEngine, connecting to the hub named by the options. Thread-safe.
class LoopbackRtcEngineProvider final : public quva::RtcEngineProvider {
 public:
  explicit LoopbackRtcEngineProvider(LoopbackRtcEngine::Options options) : options_(std::move(options)) {}

  std::shared_ptr<quva::RtcEngine> sharedEngine(const quva::RtcEngineConfig& config,
                                                std::shared_ptr<quva::RtcEngineDelegate> delegate) override;
  void destroySharedEngine() override;

 private:
  const LoopbackRtcEngine::Options options_;
  std::mutex mutex_;  // the provider is called from the SDK's threads
  std::shared_ptr<LoopbackRtcEngine> engine_;
};

}  // namespace orvina::platform::rtc_loopback
