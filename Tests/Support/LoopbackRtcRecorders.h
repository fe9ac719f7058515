/*
 * Turns engine callbacks into values a test can read later. The delegate flattens most events into
 * short text lines in one ordered list, while statistics, stream packets, video frames and audio
 * frames are kept as structured copies. Each recorder guards its lists with its own mutex and
 * hands out copies, so a test can walk a result while further callbacks arrive. Nothing is ever
 * removed, so the lists and counts only grow. A test can poll a recorder with the waiting helper
 * until an expected entry shows up, then inspect it.
 */
#pragma once

// Delegates and observers that record what a loopback engine reports, for tests that run engines
// against a hub in this process. Every recorder is thread-safe: engines call them on their own
// threads while the test reads them.

#include "QuvaSDK/Foundation/RTC/RtcEngineDelegate.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

namespace orvina::testing {

// Polls `condition` until it holds or the (generous) deadline passes; `nudge` runs between polls,
// for example to move a manual clock. For waiting on real loopback I/O only.
inline bool eventually(const std::function<bool()>& condition, const std::function<void()>& nudge = {},
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  // Measured in real time, so moving a manual clock in `nudge` neither shortens nor stretches the
  // wait.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    // Checked only after the condition has failed, so the condition is tested at least once, even
    // with a deadline of zero. A condition or nudge that blocks is not interrupted.
    if (std::chrono::steady_clock::now() > end) return false;
    // Nudging before the sleep gives other threads a millisecond to react before the next poll.
    if (nudge) nudge();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RecordingDelegate final : public quva::RtcEngineDelegate {
 public:
  struct Packet {
    quva::RtcUid uid = 0;
    int streamId = 0;
    std::vector<std::uint8_t> data;
  };

  std::vector<std::string> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  // Matches a whole line, so every field must be given: "offline 7 0" is found, "offline 7" is
  // not.
  bool has(const std::string& event) const {
    std::lock_guard guard(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Matches by the start of the line, so "userJoined 1" also counts "userJoined 12". For events
  // with further fields a trailing space pins the uid, as in "quality 1 ".
  std::size_t count(const std::string& prefix) const {
    std::lock_guard guard(mutex_);
    return std::size_t(std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
  }
  std::vector<Packet> packets() const {
    std::lock_guard guard(mutex_);
    return packets_;
  }
  std::vector<quva::RtcLocalVideoStats> localStats() const {
    std::lock_guard guard(mutex_);
    return localStats_;
  }
  std::vector<quva::RtcRemoteVideoStats> remoteStats() const {
    std::lock_guard guard(mutex_);
    return remoteStats_;
  }
  // Zero until the first join succeeds; after several joins, the uid of the latest.
  quva::RtcUid joinedUid() const {
    std::lock_guard guard(mutex_);
    return joinedUid_;
  }

  // Stores the uid and the event under one lock, so a test that has seen "joined ..." also reads
  // the matching uid. It cannot call add() here, since that locks the same non-recursive mutex.
  void onJoinChannelSuccess(const std::string& channel, quva::RtcUid uid, int) override {
    std::lock_guard guard(mutex_);
    joinedUid_ = uid;
    events_.push_back("joined " + channel);
  }
  void onUserInfoUpdated(quva::RtcUid uid, const quva::RtcUserInfo& info) override {
    add("info " + std::to_string(uid) + " " + info.userAccount);
  }
  void onUserJoined(quva::RtcUid uid, int) override { add("userJoined " + std::to_string(uid)); }
  // Enums are logged by numeric value: uid 7 with a reason of value 0 gives "offline 7 0".
  // Renumbering an enum therefore changes the expected texts.
  void onUserOffline(quva::RtcUid uid, quva::RtcUserOfflineReason reason) override {
    add("offline " + std::to_string(uid) + " " + std::to_string(int(reason)));
  }
  void onRemoteVideoStateChanged(quva::RtcUid uid, quva::RtcRemoteVideoState state,
                                 quva::RtcRemoteVideoStateReason reason, int) override {
    add("remoteVideo " + std::to_string(uid) + " " + std::to_string(int(state)) + " " + std::to_string(int(reason)));
  }
  void onConnectionStateChanged(quva::RtcConnectionState state, int reason) override {
    add("connection " + std::to_string(int(state)) + " " + std::to_string(reason));
  }
  void onRequestToken() override { add("requestToken"); }
  void onNetworkQuality(quva::RtcUid uid, quva::RtcNetworkQuality tx, quva::RtcNetworkQuality rx) override {
    add("quality " + std::to_string(uid) + " " + std::to_string(int(tx)) + " " + std::to_string(int(rx)));
  }
  // Statistics go to their own list and leave no line in events(), so has() and count() do not see
  // them.
  void onLocalVideoStats(const quva::RtcLocalVideoStats& stats, quva::RtcVideoSourceType) override {
    std::lock_guard guard(mutex_);
    localStats_.push_back(stats);
  }
  void onRemoteVideoStats(const quva::RtcRemoteVideoStats& stats) override {
    std::lock_guard guard(mutex_);
    remoteStats_.push_back(stats);
  }
  void onStreamMessage(quva::RtcUid uid, int streamId, std::span<const std::uint8_t> data) override {
    std::lock_guard guard(mutex_);
    // `data` is only a view of the caller's memory, so the bytes are copied into the packet before
    // the callback returns.
    packets_.push_back({uid, streamId, {data.begin(), data.end()}});
  }
  void onFirstLocalVideoFrame(int width, int height, int, quva::RtcVideoSourceType) override {
    add("firstLocalFrame " + std::to_string(width) + "x" + std::to_string(height));
  }
  void onLocalVideoStateChanged(quva::RtcLocalVideoStreamState state, int, quva::RtcVideoSourceType) override {
    add("localVideo " + std::to_string(int(state)));
  }

 private:
  // Takes the lock itself, so callers must not hold `mutex_`. The text is built before the call,
  // which keeps the locked part short.
  void add(std::string event) {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<Packet> packets_;
  std::vector<quva::RtcLocalVideoStats> localStats_;
  std::vector<quva::RtcRemoteVideoStats> remoteStats_;
  quva::RtcUid joinedUid_ = 0;
};

class RecordingVideoObserver final : public quva::RtcVideoFrameDelegate {
 public:
  struct Frame {
    quva::RtcUid uid = 0;
    std::string channelId;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t format = 0;
    std::int64_t renderTimeMs = 0;
    std::vector<std::uint8_t> bytes;  // packed planes
  };
  std::vector<Frame> frames() const {
    std::lock_guard guard(mutex_);
    return frames_;
  }
  std::size_t frameCount() const {
    std::lock_guard guard(mutex_);
    return frames_.size();
  }

  bool onRenderVideoFrame(const quva::RtcOutputVideoFrame& frame, quva::RtcUid uid, const std::string& channelId) override {
    const auto bytes = frame.pixelBuffer->bytes().bytes();
    std::lock_guard guard(mutex_);
    // The fields are filled by position, so their order here must follow the declaration of Frame.
    // The pixel bytes are copied, so a recorded frame does not depend on the buffer afterwards.
    frames_.push_back({uid, channelId, frame.pixelBuffer->width(), frame.pixelBuffer->height(),
                       frame.pixelBuffer->pixelFormatType(), frame.renderTimeMs, {bytes.begin(), bytes.end()}});
    return true;
  }
  quva::RtcVideoFormatPreference videoFormatPreference() const override {
    return quva::RtcVideoFormatPreference::cvPixelNv12;
  }
  quva::RtcVideoFramePosition observedFramePosition() const override { return quva::RtcVideoFramePosition::preRenderer; }
  quva::RtcVideoFrameProcessMode videoFrameProcessMode() const override {
    return quva::RtcVideoFrameProcessMode::readOnly;
  }
  bool rotationApplied() const override { return true; }
  bool mirrorApplied() const override { return false; }

 private:
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
};

class RecordingAudioObserver final : public quva::RtcAudioFrameDelegate {
 public:
  struct Frame {
    quva::RtcUid uid = 0;
    int samplesPerChannel = 0;
    int channels = 0;
    int samplesPerSec = 0;
    std::int64_t renderTimeMs = 0;
    // The buffer's raw bytes as delivered; a test that wants samples has to reinterpret them
    // itself.
    std::vector<std::uint8_t> bytes;
  };

  std::vector<Frame> frames() const {
    std::lock_guard guard(mutex_);
    return frames_;
  }

  // The channel name is not recorded here, unlike in the video recorder, so frames can be told
  // apart by uid only.
  bool onPlaybackAudioFrameBeforeMixing(const quva::RtcEngineAudioFrame& frame, const std::string&,
                                        quva::RtcUid uid) override {
    std::lock_guard guard(mutex_);
    frames_.push_back({uid, frame.samplesPerChannel, frame.channels, frame.samplesPerSec, frame.renderTimeMs,
                       {frame.buffer.begin(), frame.buffer.end()}});
    return true;
  }
  quva::RtcAudioFramePosition observedAudioFramePosition() const override {
    return quva::RtcAudioFramePosition::beforeMixing;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
};

}  // namespace orvina::testing
