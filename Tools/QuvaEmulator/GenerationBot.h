#pragma once

#include "QuvaEmulator/BotEventRecord.h"
#include "QuvaEmulator/BotTone.h"
#include "QuvaEmulator/FailureSwitches.h"
#include "QuvaEmulator/GeneratedFrame.h"
#include "QuvaEmulator/UserFrameRecord.h"

#include "Platform/Async/Clock.h"
#include "Platform/Media/PicturePool.h"

#include "QuvaSDK/Foundation/RTC/RtcEngineDelegate.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageReassembler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvina::platform::rtc_loopback {
class LoopbackRtcEngine;
}

namespace orvina::emulator {

// The generating bot of one session: a loopback engine of its own in the session's room under the
// bot account. It reads the user's room events, and while a task runs it turns each of the user's
// frames (at most 24 a second) into a generated frame that it publishes, with a quiet tone on a
// custom audio track paced by the same frames (BotTone). The engine calls it on its
// own threads, so its state is guarded by a mutex; engine operations are called under that mutex,
// which is safe because the engine never calls a delegate from inside an operation.
class GenerationBot final : public quva::RtcEngineDelegate,
                            public quva::RtcVideoFrameDelegate,
                            public std::enable_shared_from_this<GenerationBot> {
 public:
  static constexpr double kFramesPerSecond = 24;
  // Generated pictures alive at once; beyond it a frame is generated into a fresh one.
  static constexpr std::size_t kPooledFrames = 3;

  // A reference as the emulator's store has it: its bytes, shared with the store, or none; and
  // whether it names an upload of the store at all, held or not (else it is a plain name).
  struct StoredReference {
    std::shared_ptr<const std::string> bytes;
    bool namesUpload = false;
  };

  struct Options {
    std::string hubAddress;
    std::string appId;
    std::string roomId;
    std::string botAccount;
    std::string userAccount;
    std::string token;  // the bot account's room token; never logged
    const FailureSwitches* switches = nullptr;
    // A reference image from the emulator's store (see StoredReference).
    std::function<StoredReference(std::string_view reference)> fetchReference;
    // Where the received events and the user's leave are recorded; none records nothing.
    std::shared_ptr<BotEventRecord> record;
    // Where each frame of the user is recorded on arrival; none records nothing.
    std::shared_ptr<UserFrameRecord> frames;
    const platform::Clock* clock = nullptr;  // stamps the frame record; default: the system clock
  };

  using TrackPoint = std::pair<double, double>;

  // Makes the engine and starts joining the room.
  static std::shared_ptr<GenerationBot> start(Options options);
  ~GenerationBot() override;
  GenerationBot(const GenerationBot&) = delete;
  GenerationBot& operator=(const GenerationBot&) = delete;

  // Leaves the room and joins the engine's threads; never call it on an engine thread. Idempotent.
  void shutDown();

  bool generating() const;
  bool publishing() const;
  std::uint64_t publishedFrames() const;
  // The 10 ms packets of the tone it published.
  std::uint64_t publishedAudioPackets() const;
  // The points of the last "tracks" of the running task, in order; none before the first.
  std::optional<std::vector<TrackPoint>> lastTracks() const;

  // RtcEngineDelegate.
  void onJoinChannelSuccess(const std::string& channel, quva::RtcUid uid, int elapsedMs) override;
  void onUserInfoUpdated(quva::RtcUid uid, const quva::RtcUserInfo& info) override;
  void onUserOffline(quva::RtcUid uid, quva::RtcUserOfflineReason reason) override;
  void onStreamMessage(quva::RtcUid uid, int streamId, std::span<const std::uint8_t> data) override;

  // RtcVideoFrameDelegate.
  bool onRenderVideoFrame(const quva::RtcOutputVideoFrame& frame, quva::RtcUid uid, const std::string& channelId) override;
  quva::RtcVideoFormatPreference videoFormatPreference() const override;
  quva::RtcVideoFramePosition observedFramePosition() const override;
  quva::RtcVideoFrameProcessMode videoFrameProcessMode() const override;
  bool rotationApplied() const override { return true; }
  bool mirrorApplied() const override { return false; }

 private:
  struct Task {
    std::string id;
    std::int32_t width = 0;
    std::int32_t height = 0;
    ReferenceStamp reference;
    std::optional<double> nextFrameMs;
  };

  explicit GenerationBot(Options options);
  void handleEventLocked(const std::string& text, std::size_t packets);
  void takeTracksLocked(const nlohmann::json& event);
  // Publishes or withdraws the video as the task and the switches want it now.
  void updatePublicationLocked();
  void setPublishingLocked(bool publishing);
  void publishToneLocked(double nowMs);
  void endTaskLocked();
  bool isOn(FailureSwitch which) const;
  bool isUser(quva::RtcUid uid) const;
  bool isUserLocked(quva::RtcUid uid) const;
  // None when the reference names an upload the store does not hold.
  std::optional<ReferenceStamp> referenceStamp(const std::optional<std::string>& reference) const;

  const Options options_;
  mutable std::mutex lock_;
  std::shared_ptr<platform::rtc_loopback::LoopbackRtcEngine> engine_;
  quva::RtcUid localUid_ = 0;
  std::optional<quva::RtcUid> userUid_;
  quva::RtcMessageReassembler reassembler_;
  std::optional<Task> task_;
  // Generated pictures, reused once pushed: a fresh one per frame would be mapped and cleared only
  // to be overwritten. Its memory serves every target size up to full HD, so a "change_target_size"
  // generates into memory already in place (see PicturePool).
  platform::PicturePool framePool_{kPooledFrames};
  bool joined_ = false;
  bool publishing_ = false;
  bool publishedAtJoin_ = false;   // by "publish-at-join": kept until a stop or the user's leave
  bool keptAfterStop_ = false;     // by "keep-publishing-after-stop"
  std::size_t packetsOfMessage_ = 0;
  std::optional<std::vector<TrackPoint>> lastTracks_;
  std::uint64_t publishedFrames_ = 0;
  std::optional<int> audioTrack_;  // none when the engine refused one: the bot is then silent
  BotTone tone_;
  std::uint64_t publishedAudioPackets_ = 0;
};

}  // namespace orvina::emulator
