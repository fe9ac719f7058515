/*
 * Passes one frame at a time from its senders to the queue, where it is built and written. send()
 * claims the busy flag and remembers the revision; the posted job checks that revision before
 * building and again before writing, then clears the flag. A failed write is remembered for good,
 * and later jobs only clear the flag.
 */
#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"

#include "Platform/Async/OneShot.h"
#include "Platform/Io/FileDescriptorIo.h"
#include "Platform/Logging/LogSink.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvina::video {

// Shared with queued jobs, so that a job never outlives what it touches.
struct NativeFrameOutput::State {
  explicit State(int fd) : descriptor(fd) {}

  const int descriptor;
  mutable std::mutex lock;  // guards busy, revision and failed
  bool busy = false;
  std::uint64_t revision = 0;
  bool failed = false;
  FramePacketBuilder builder;  // used on the queue only

  bool isCurrent(std::uint64_t remembered) const {
    std::lock_guard guard(lock);
    return revision == remembered && !failed;
  }

  void run(const platform::PixelBuffer& frame, json::OrderedJson header, std::optional<std::int32_t> maximumEdge,
           std::uint64_t remembered) {
    if (isCurrent(remembered)) {
      const auto packet = builder.build(frame, std::move(header), maximumEdge);
      // Building takes time, so the revision is checked again; a bump after this check no longer
      // stops the write.
      if (packet && isCurrent(remembered) && !platform::writeAll(descriptor, packet->data(), packet->size())) {
        // Read errno first, as locking or logging may change it.
        const std::string reason = std::strerror(errno);
        {
          std::lock_guard guard(lock);
          failed = true;
        }
        const std::string text = "Frame channel write failed (" + reason + "); the channel stays closed";
        platform::processLogSink()->write({"com.orvinalabs.quva-video", "frames", platform::LogType::error, text});
      }
    }
    // Dropped frames and failed writes come here too; otherwise send() would refuse later frames.
    std::lock_guard guard(lock);
    busy = false;
  }
};

NativeFrameOutput::NativeFrameOutput(int descriptor, platform::Executor queue)
    : state_(std::make_shared<State>(descriptor)), queue_(std::move(queue)) {}

bool NativeFrameOutput::send(const platform::PixelBuffer& frame, json::OrderedJson header,
                             std::optional<std::int32_t> maximumEdge) {
  std::uint64_t remembered = 0;
  {
    std::lock_guard guard(state_->lock);
    if (state_->busy) return false;
    state_->busy = true;
    remembered = state_->revision;
  }
  auto job = [state = state_, frame, header = std::move(header), maximumEdge, remembered]() mutable {
    state->run(frame, std::move(header), maximumEdge, remembered);
  };
  boost::asio::post(queue_, std::move(job));
  // Accepted does not mean written: after a failed write, frames are still accepted here and then
  // dropped by the job.
  return true;
}

boost::asio::awaitable<void> NativeFrameOutput::drain() {
  auto marker = std::make_shared<platform::OneShot<bool>>();
  auto job = [marker] { marker->set(true); };
  // The queue is serial, so the marker runs after the frame jobs posted earlier.
  boost::asio::post(queue_, std::move(job));
  co_await marker->wait();
}

void NativeFrameOutput::incrementRevision() {
  std::lock_guard guard(state_->lock);
  // A frame sent at revision 4 no longer matches once this is 5; later frames remember 5 and pass.
  ++state_->revision;
}

bool NativeFrameOutput::hasFailed() const {
  std::lock_guard guard(state_->lock);
  return state_->failed;
}

}  // namespace orvina::video
