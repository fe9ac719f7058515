#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Media/PixelBuffer.h"

#include <functional>
#include <memory>

namespace orvina::video {

// The system's virtual camera as the output state feeds it. Thread-safe: send, clear and close
// exclude each other. Failures are MediaFailure exceptions.
class CameraSinkWriting {
 public:
  virtual ~CameraSinkWriting() = default;
  // True when the frame was queued for the camera, false when it was dropped (stale, no free
  // buffer, closed). Throws MediaFailure.
  virtual bool send(const platform::PixelBuffer& frame, platform::Clock::TimePoint receivedAt) = 0;
  // Stops the stream; the next send starts it again. Throws MediaFailure.
  virtual void clear() = 0;
  // Stops for good; idempotent.
  virtual void close() = 0;
};

// Makes the writer when the host turns the virtual camera on; throws MediaFailure when it is
// missing or unusable.
using CameraSinkWriterFactory = std::function<std::unique_ptr<CameraSinkWriting>()>;

}  // namespace orvina::video
