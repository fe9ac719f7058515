/*
 * Moves decoded remote pictures out of the engine's buffers into pooled ones and passes them on.
 * The engine calls the observer, which forwards to the sink set at that moment; the sink copies
 * both planes under its lock and calls its frame listener after releasing it. The engine gets true
 * on every path.
 */
#include "QuvaSDK/Foundation/RTC/RtcRemoteVideoSink.h"

#include <algorithm>
#include <cstring>

namespace quva {

using orvina::platform::PixelBuffer;
using orvina::platform::PixelBufferError;

bool RtcRemoteVideoSink::onRenderVideoFrame(const RtcOutputVideoFrame& frame, RtcUid uid,
                                            const std::string& channelId) {
  if (!frame.pixelBuffer) return true;
  std::optional<PixelBuffer> copied;
  {
    std::lock_guard guard(lock_);
    copied = copy(*frame.pixelBuffer);
  }
  if (copied) {
    frameListener_(uid, channelId,
                   RealtimeVideoFrame(std::move(*copied), MediaTime(frame.renderTimeMs, 1000), MediaTime::invalid()));
  }
  return true;
}

std::uint64_t RtcRemoteVideoSink::poolGeneration() const { return pool_.blockSizes(); }

std::optional<PixelBuffer> RtcRemoteVideoSink::copy(const PixelBuffer& source) {
  // The loop below reads exactly planes 0 and 1, so a picture with another layout is dropped here.
  if (source.planeCount() != 2) return std::nullopt;
  std::optional<orvina::platform::MutablePixelBuffer> target;
  try {
    target = pool_.acquire(source.format(), source.width(), source.height());
  } catch (const PixelBufferError&) {
    return std::nullopt;
  }
  if (!target) return std::nullopt;
  for (int index = 0; index < 2; ++index) {
    const auto from = source.plane(index);
    const auto to = target->plane(index);
    if (from.data == nullptr || to.data == nullptr) return std::nullopt;
    // Row by row: the engine's rows may be padded differently from ours.
    const auto rowBytes = static_cast<std::size_t>(std::min(from.bytesPerRow, to.bytesPerRow));
    // Each side advances by its own stride: with source rows of 1920 bytes and target rows of
    // 2048, row 2 is read at 3840 and written at 4096.
    for (std::int32_t row = 0; row < from.height; ++row) {
      std::memcpy(to.data + row * to.bytesPerRow, from.data + row * from.bytesPerRow, rowBytes);
    }
  }
  return std::move(*target).freeze();
}

void RtcVideoFrameObserver::setRemote(std::shared_ptr<RtcRemoteVideoSink> sink) {
  std::lock_guard guard(stateLock_);
  remote_ = std::move(sink);
}

bool RtcVideoFrameObserver::onRenderVideoFrame(const RtcOutputVideoFrame& frame, RtcUid uid,
                                               const std::string& channelId) {
  std::shared_ptr<RtcRemoteVideoSink> sink;
  {
    // The local shared pointer keeps the sink alive through the call even if setRemote() replaces
    // it meanwhile.
    std::lock_guard guard(stateLock_);
    sink = remote_;
  }
  return sink ? sink->onRenderVideoFrame(frame, uid, channelId) : true;
}

}  // namespace quva
