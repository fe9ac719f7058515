#pragma once

#include "Platform/Media/PicturePool.h"
#include "Platform/Media/PixelBuffer.h"
#include "QuvaSDK/Foundation/Media/VideoFrame.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineDelegate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quva {

// Shared by the engine's video frame observer and the room's sink: NV12 frames after decoding,
// read only, rotation applied by the engine, no mirroring.
class RtcRemoteVideoFrameSettings : public RtcVideoFrameDelegate {
 public:
  RtcVideoFormatPreference videoFormatPreference() const final { return RtcVideoFormatPreference::cvPixelNv12; }
  RtcVideoFramePosition observedFramePosition() const final { return RtcVideoFramePosition::preRenderer; }
  RtcVideoFrameProcessMode videoFrameProcessMode() const final { return RtcVideoFrameProcessMode::readOnly; }
  bool rotationApplied() const final { return true; }
  bool mirrorApplied() const final { return false; }
};

// Copies decoded remote frames out of the engine's buffers into pixel buffers of its own bounded
// pool and hands them to the room. The pool's memory serves every picture size up to full HD, so a
// change of the generated size copies into memory already in place (see PicturePool). Runs on the
// engine's video thread; thread-safe (its lock guards the pool during one copy and is never held
// while the listener runs). Reached by the engine only through the platform's RtcVideoFrameObserver.
class RtcRemoteVideoSink final : public RtcRemoteVideoFrameSettings {
 public:
  using FrameListener = std::function<void(RtcUid uid, const std::string& channelId, const RealtimeVideoFrame& frame)>;

  // Pictures that may be alive at once; a consumer that holds more makes the sink drop frames.
  static constexpr std::size_t kPoolCapacity = 16;

  explicit RtcRemoteVideoSink(FrameListener frameListener) : frameListener_(std::move(frameListener)) {}

  // Always true; a frame without pixels, or one that cannot be copied, is dropped silently.
  bool onRenderVideoFrame(const RtcOutputVideoFrame& frame, RtcUid uid, const std::string& channelId) override;

  // How many pools were made so far: one, plus one for each picture too large for the pool's memory.
  std::uint64_t poolGeneration() const;

 private:
  // Caller holds lock_.
  std::optional<orvina::platform::PixelBuffer> copy(const orvina::platform::PixelBuffer& source);

  const FrameListener frameListener_;
  mutable std::mutex lock_;
  orvina::platform::PicturePool pool_{kPoolCapacity};
};

// The engine's one video frame observer of a platform: forwards remote frames to the current
// room's sink, or lets them pass when there is none. Thread-safe: the target is swapped under its
// lock by the platform and read on the engine's video thread; the sink runs outside the lock.
class RtcVideoFrameObserver final : public RtcRemoteVideoFrameSettings {
 public:
  void setRemote(std::shared_ptr<RtcRemoteVideoSink> sink);
  bool onRenderVideoFrame(const RtcOutputVideoFrame& frame, RtcUid uid, const std::string& channelId) override;

 private:
  std::mutex stateLock_;
  std::shared_ptr<RtcRemoteVideoSink> remote_;
};

}  // namespace quva
