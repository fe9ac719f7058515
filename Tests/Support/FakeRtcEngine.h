#pragma once

// A scripted RTC engine for tests of the RTC adapter, the RTC manager and their users.

#include "Platform/Async/Executor.h"
#include "QuvaSDK/Foundation/RTC/RtcEngine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quva::testing {

// Behaves like an engine as far as the SDK can tell, and lets a test produce every status and
// callback:
// - every operation is recorded (calls(), plus typed lists of the richer arguments) and answers
//   with its scripted status: 0 unless setStatus()/setStatusOnce() named the operation; the two
//   observer installations answer false for a negative status;
// - callbacks are posted to the executors given for the engine's event, video and audio threads
//   (a polled io_context in most tests; a thread pool to get foreign threads), never called from
//   inside an engine operation;
// - delegates and observers are held weakly and looked up when a callback runs; after leave or
//   destruction the connection's callbacks stop.
// Thread-safe (one mutex: the SDK calls it from its own threads while a test scripts it); the mutex
// is never held while a delegate runs. Make it with std::make_shared: posted callbacks hold it weakly.
class FakeRtcEngine final : public RtcEngine, public std::enable_shared_from_this<FakeRtcEngine> {
 public:
  struct Threads {
    orvina::platform::Executor events;
    orvina::platform::Executor video;
    orvina::platform::Executor audio;
  };

  struct Call {
    std::string operation;
    std::string arguments;  // a readable summary of the arguments
    friend bool operator==(const Call&, const Call&) = default;
  };
  struct Join {
    std::string token;
    std::string channelId;
    std::string userAccount;
    RtcChannelMediaOptions options;
  };
  struct MediaOptionsUpdate {
    RtcChannelMediaOptions options;
    RtcConnection connection;
  };
  struct EncoderConfiguration {
    RtcVideoEncoderConfiguration configuration;
    std::optional<RtcConnection> connection;  // none: engine-wide
  };
  struct StreamMessage {
    int streamId = 0;
    std::vector<std::uint8_t> data;
    RtcConnection connection;
  };
  struct PushedAudio {
    std::vector<std::uint8_t> data;
    int samples = 0;
    int sampleRate = 0;
    int channels = 0;
    int trackId = 0;
    double timestampMs = 0;
  };

  // All callbacks on one executor.
  explicit FakeRtcEngine(orvina::platform::Executor callbacks);
  explicit FakeRtcEngine(Threads threads);

  // Scripting.
  void setStatus(std::string operation, RtcEngineStatus status);      // until cleared
  void setStatusOnce(std::string operation, RtcEngineStatus status);  // the next call only
  void clearStatus(const std::string& operation);
  void addUser(RtcUid uid, std::string userAccount);  // known to both getUserInfo look-ups
  void setNextDataStreamId(int id);
  // When set, a successful joinChannelEx is answered by onJoinChannelSuccess with this local uid.
  void setJoinReply(std::optional<RtcUid> localUid);
  // Runs `hook` once, inside the next call of `operation` (under the engine's lock, so it must not
  // call the engine): lets a test hold that call, and so the SDK's own locks around it, from
  // another thread.
  void setCallHookOnce(std::string operation, std::function<void()> hook);

  // Callbacks, posted to the engine's threads.
  void emitEngineEvent(std::function<void(RtcEngineDelegate&)> callback);  // the engine-wide delegate
  void emitChannelEvent(const std::string& channelId, std::function<void(RtcEngineDelegate&)> callback);
  void emitRemoteVideoFrame(RtcOutputVideoFrame frame, RtcUid uid, std::string channelId);
  // `bytes` is the engine's buffer: kept alive until the callback has returned.
  void emitPlaybackAudioFrame(std::vector<std::uint8_t> bytes, RtcEngineAudioFrame frame, std::string channelId,
                              RtcUid uid);

  // Inspection.
  std::vector<Call> calls() const;
  std::vector<std::string> operations() const;  // the operation names of calls(), in order
  std::size_t callCount(std::string_view operation) const;
  void clearCalls();
  std::vector<Join> joins() const;
  std::vector<MediaOptionsUpdate> mediaOptionsUpdates() const;
  std::vector<EncoderConfiguration> encoderConfigurations() const;
  std::vector<RtcCameraCapturerConfiguration> cameraCaptures() const;
  std::vector<RtcVideoCanvas> canvases() const;
  std::vector<StreamMessage> streamMessages() const;
  std::vector<RtcExternalVideoFrame> pushedVideoFrames() const;
  std::vector<PushedAudio> pushedAudio() const;
  std::set<int> customAudioTracks() const;
  bool hasVideoFrameDelegate() const;
  bool hasAudioFrameDelegate() const;
  bool hasEngineDelegate() const;
  bool isInChannel(const std::string& channelId) const;
  bool isDestroyed() const;

  // Called by the provider.
  void setEngineDelegate(std::shared_ptr<RtcEngineDelegate> delegate);
  void markDestroyed();

  // AgoraRtcRoomEngine.
  bool setVideoFrameDelegate(std::shared_ptr<RtcVideoFrameDelegate> delegate) override;
  bool setAudioFrameDelegate(std::shared_ptr<RtcAudioFrameDelegate> delegate) override;
  RtcEngineStatus setPlaybackAudioFrameBeforeMixingParameters(int sampleRate, int channel, int samplesPerCall) override;
  RtcEngineStatus joinChannelEx(const std::string& token, const std::string& channelId, const std::string& userAccount,
                                std::shared_ptr<RtcEngineDelegate> delegate,
                                const RtcChannelMediaOptions& mediaOptions) override;
  RtcEngineStatus leaveChannelEx(const std::string& channelId, const std::string& userAccount) override;
  RtcEngineStatus updateChannelEx(const RtcChannelMediaOptions& mediaOptions, const RtcConnection& connection) override;
  RtcEngineStatus muteRemoteVideoStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) override;
  RtcEngineStatus muteRemoteAudioStreamEx(RtcUid uid, bool mute, const RtcConnection& connection) override;
  RtcEngineStatus adjustUserPlaybackSignalVolumeEx(RtcUid uid, int volume, const RtcConnection& connection) override;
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
  RtcEngineStatus setExternalVideoSource(bool enable, bool useTexture, RtcExternalVideoSourceKind kind) override;
  RtcEngineStatus pushExternalVideoFrame(const RtcExternalVideoFrame& frame, int videoTrackId) override;
  RtcEngineStatus createCustomAudioTrack(RtcAudioTrackType type, const RtcAudioTrackConfig& config) override;
  RtcEngineStatus destroyCustomAudioTrack(int trackId) override;
  RtcEngineStatus pushExternalAudioFrameRawData(std::span<const std::uint8_t> data, int samples, int sampleRate,
                                                int channels, int trackId, double timestampMs) override;

  // The status of a destroyed engine.
  static constexpr RtcEngineStatus kNotInitialized = -7;

 private:
  // Posts `job` to `executor`; it runs with the engine unless the engine is gone by then.
  void post(const orvina::platform::Executor& executor, std::function<void(FakeRtcEngine&)> job);
  // Records the call and returns its status; caller holds mutex_.
  RtcEngineStatus record(std::string operation, std::string arguments);

  const Threads threads_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, RtcEngineStatus, std::less<>> statuses_;
  std::map<std::string, RtcEngineStatus, std::less<>> onceStatuses_;
  std::map<RtcUid, std::string> users_;
  int nextDataStreamId_ = 1;
  int nextAudioTrackId_ = 0;
  std::optional<RtcUid> joinReply_;
  std::map<std::string, std::function<void()>, std::less<>> callHooks_;
  bool destroyed_ = false;

  std::weak_ptr<RtcEngineDelegate> engineDelegate_;
  std::map<std::string, std::weak_ptr<RtcEngineDelegate>> channels_;
  std::weak_ptr<RtcVideoFrameDelegate> videoDelegate_;
  std::weak_ptr<RtcAudioFrameDelegate> audioDelegate_;

  std::vector<Join> joins_;
  std::vector<MediaOptionsUpdate> mediaOptionsUpdates_;
  std::vector<EncoderConfiguration> encoderConfigurations_;
  std::vector<RtcCameraCapturerConfiguration> cameraCaptures_;
  std::vector<RtcVideoCanvas> canvases_;
  std::vector<StreamMessage> streamMessages_;
  std::vector<RtcExternalVideoFrame> pushedVideoFrames_;
  std::vector<PushedAudio> pushedAudio_;
  std::set<int> customAudioTracks_;
};

// Makes FakeRtcEngines: one shared engine at a time, destroyed on request. Thread-safe.
class FakeRtcEngineProvider final : public RtcEngineProvider {
 public:
  explicit FakeRtcEngineProvider(orvina::platform::Executor callbacks);
  explicit FakeRtcEngineProvider(FakeRtcEngine::Threads threads);

  // Scripting: the next engines are not made (sharedEngine answers none).
  void refuseCreation(bool refuse);
  // Applied to every engine this provider makes, before it is handed out.
  void onCreate(std::function<void(FakeRtcEngine&)> script);

  std::shared_ptr<FakeRtcEngine> engine() const;  // the current shared engine, if any
  std::vector<RtcEngineConfig> configurations() const;
  std::size_t destroyCount() const;

  std::shared_ptr<RtcEngine> sharedEngine(const RtcEngineConfig& config,
                                          std::shared_ptr<RtcEngineDelegate> delegate) override;
  void destroySharedEngine() override;

 private:
  const FakeRtcEngine::Threads threads_;
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::function<void(FakeRtcEngine&)> script_;
  std::shared_ptr<FakeRtcEngine> engine_;
  std::vector<RtcEngineConfig> configurations_;
  std::size_t destroyCount_ = 0;
};

}  // namespace quva::testing
