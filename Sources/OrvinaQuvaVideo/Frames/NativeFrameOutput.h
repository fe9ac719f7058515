#pragma once

#include "OrvinaQuvaVideo/Frames/FramePacket.h"
#include "Platform/Async/Executor.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Media/PixelBuffer.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvina::video {

// The descriptor-3 frame channel: writes frames as RGBA packets (FramePacketBuilder) to a
// descriptor, one frame at a time. send() is thread-safe and never waits for the descriptor: it
// accepts a frame only while no other is being built or written, and hands it to the writer's
// serial queue (one worker thread in the program), where packets are built and written, so packets
// never interleave. Owners bump the revision to drop a frame that is accepted but not yet written.
// The packet's memory is made and written through with the channel, so the first frame finds it
// in place.
//
// After the first failed write the channel writes nothing more: a packet cut short leaves the
// reader unable to find the next packet boundary, so later packets would only be misread. The
// descriptor is never closed, and its blocking mode is left as the host set it.
class NativeFrameOutput {
 public:
  // `queue` must run one job at a time and outlive every job the channel posts to it.
  NativeFrameOutput(int descriptor, platform::Executor queue);
  NativeFrameOutput(const NativeFrameOutput&) = delete;
  NativeFrameOutput& operator=(const NativeFrameOutput&) = delete;

  // True when the frame was accepted; false while the previous frame is still in the channel.
  bool send(const platform::PixelBuffer& frame, json::OrderedJson header, std::optional<std::int32_t> maximumEdge);

  // Completes once every frame accepted before the call has been written or dropped.
  boost::asio::awaitable<void> drain();

  // Drops the frame accepted before the call if it has not been written yet.
  void incrementRevision();

  // True once a write to the descriptor has failed; nothing is written after that.
  bool hasFailed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  platform::Executor queue_;
};

}  // namespace orvina::video
