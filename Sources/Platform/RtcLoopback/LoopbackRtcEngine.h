#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Media/CameraBackend.h"
#include "Platform/Settings/Settings.h"
#include "Platform/RtcEngine/RtcEngine.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace orvina::platform::rtc_loopback {

// Engine statuses of the loopback engine (0 success, negative failure).
namespace loopback_status {
inline constexpr RtcEngineStatus kFailed = -1;
inline constexpr RtcEngineStatus kInvalidArgument = -2;
inline constexpr RtcEngineStatus kNotReady = -3;
inline constexpr RtcEngineStatus kNotSupported = -4;
inline constexpr RtcEngineStatus kNotInitialized = -7;
inline constexpr RtcEngineStatus kTooOften = -12;
inline constexpr RtcEngineStatus kAlreadyInChannel = -17;
inline constexpr RtcEngineStatus kNotInChannel = -113;
inline constexpr RtcEngineStatus kPacketTooLarge = -114;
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
// The local camera preview is drawn into a bound canvas that offers a frame sink (on the camera
// thread, while the preview runs); other canvases are bound without drawing.
// Make it with create(): its jobs hold it weakly, and the handle create() returns destroys it when the
// last outside reference goes. create() throws std::system_error when a thread of the engine cannot
// be made; nothing of the engine is left running then.
class LoopbackRtcEngine final : public RtcEngine, public std::enable_shared_from_this<LoopbackRtcEngine> {
 public:
  struct Options {
    std::string hubAddress;  // "127.0.0.1:<port>"
    Settings settings;       // camera back-end selection
    std::shared_ptr<CameraBackend> cameras;  // default: the platform's cameras for `settings`
    const Clock* clock = nullptr;  // default: the system clock
    Sleeper* sleeper = nullptr;    // default: an Asio timer; paces statistics
    Clock::Duration statisticsPeriod = std::chrono::seconds(2);
  };

  static std::shared_ptr<LoopbackRtcEngine> create(const RtcEngineConfig& config, Options options,
                                                   std::shared_ptr<RtcEngineDelegate> delegate);
  ~LoopbackRtcEngine() override;
  LoopbackRtcEngine(const LoopbackRtcEngine&) = delete;
  LoopbackRtcEngine& operator=(const LoopbackRtcEngine&) = delete;

  // Leaves every channel, stops the camera and joins the engine's threads; afterwards every
  // operation answers kNotInitialized and no delegate is called. Idempotent.
  void destroy();

  // AgoraRtcRoomEngine.
  bool setVideoFrameDelegate(std::shared_ptr<RtcVideoFrameDelegate> delegate) override;
  bool setAudioFrameDelegate(std::shared_ptr<RtcAudioFrameDelegate> delegate) override;
  RtcEngineStatus setPlaybackAudioFrameBeforeMixingParameters(int sampleRate, int channel,
                                                                    int samplesPerCall) override;
  RtcEngineStatus joinChannelEx(const std::string& token, const std::string& channelId,
                                      const std::string& userAccount, std::shared_ptr<RtcEngineDelegate> delegate,
                                      const RtcChannelMediaOptions& mediaOptions) override;
  RtcEngineStatus leaveChannelEx(const std::string& channelId, const std::string& userAccount) override;
  RtcEngineStatus updateChannelEx(const RtcChannelMediaOptions& mediaOptions,
                                        const RtcConnection& connection) override;
  RtcEngineStatus muteRemoteVideoStreamEx(RtcUid uid, bool mute,
                                                const RtcConnection& connection) override;
  RtcEngineStatus muteRemoteAudioStreamEx(RtcUid uid, bool mute,
                                                const RtcConnection& connection) override;
  RtcEngineStatus adjustUserPlaybackSignalVolumeEx(RtcUid uid, int volume,
                                                         const RtcConnection& connection) override;
  RtcEngineStatus createDataStreamEx(int& streamId, const RtcDataStreamConfig& config,
                                           const RtcConnection& connection) override;
  RtcEngineStatus sendStreamMessageEx(int streamId, std::span<const std::uint8_t> data,
                                            const RtcConnection& connection) override;
  std::optional<RtcUserInfo> getUserInfoByUidEx(RtcUid uid, const RtcConnection& connection) override;
  std::optional<RtcUserInfo> getUserInfoByUserAccountEx(const std::string& userAccount,
                                                              const RtcConnection& connection) override;

  // AgoraRtcCameraEngine.
  RtcEngineStatus setVideoEncoderConfiguration(const RtcVideoEncoderConfiguration& configuration) override;
  RtcEngineStatus setVideoEncoderConfigurationEx(const RtcVideoEncoderConfiguration& configuration,
                                                       const RtcConnection& connection) override;
  RtcEngineStatus enableLocalVideo(bool enabled) override;
  RtcEngineStatus startCameraCapture(RtcVideoSourceType sourceType,
                                           const RtcCameraCapturerConfiguration& configuration) override;
  RtcEngineStatus stopCameraCapture(RtcVideoSourceType sourceType) override;
  RtcEngineStatus startPreview(RtcVideoSourceType sourceType) override;
  RtcEngineStatus stopPreview(RtcVideoSourceType sourceType) override;
  RtcEngineStatus setupLocalVideo(const RtcVideoCanvas& canvas) override;
  RtcEngineStatus setDevice(RtcMediaDeviceType type, const std::string& deviceId) override;

  // RtcEngine.
  RtcEngineStatus enableVideo() override;
  RtcEngineStatus enableLocalAudio(bool enabled) override;
  RtcEngineStatus setExternalVideoSource(bool enable, bool useTexture,
                                               RtcExternalVideoSourceKind kind) override;
  RtcEngineStatus pushExternalVideoFrame(const RtcExternalVideoFrame& frame, int videoTrackId) override;
  RtcEngineStatus createCustomAudioTrack(RtcAudioTrackType type,
                                               const RtcAudioTrackConfig& config) override;
  RtcEngineStatus destroyCustomAudioTrack(int trackId) override;
  RtcEngineStatus pushExternalAudioFrameRawData(std::span<const std::uint8_t> data, int samples, int sampleRate,
                                                      int channels, int trackId, double timestampMs) override;

 private:
  struct State;
  LoopbackRtcEngine(const RtcEngineConfig& config, Options options,
                    std::shared_ptr<RtcEngineDelegate> delegate);
  void start();

  std::unique_ptr<State> state_;
  friend struct EngineAccess;
};

// Makes the process's one LoopbackRtcEngine, connecting to the hub named by the options; none when
// the options name no hub or the engine's threads cannot be made. Thread-safe.
class LoopbackRtcEngineProvider final : public RtcEngineProvider {
 public:
  explicit LoopbackRtcEngineProvider(LoopbackRtcEngine::Options options) : options_(std::move(options)) {}

  std::shared_ptr<RtcEngine> sharedEngine(const RtcEngineConfig& config,
                                                std::shared_ptr<RtcEngineDelegate> delegate) override;
  void destroySharedEngine() override;

 private:
  const LoopbackRtcEngine::Options options_;
  std::mutex mutex_;  // the provider is called from the SDK's threads
  std::shared_ptr<LoopbackRtcEngine> engine_;
};

}  // namespace orvina::platform::rtc_loopback
