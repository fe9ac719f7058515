/*
 * Connects a device's realtime callbacks to a ring that the rest of the relay reads or fills.
 * Construction checks the format and sizes the ring, start() hands the HAL a block that shares the
 * ring, and stop() undoes that. The presence of io_ is the running state.
 */
#include "Relay/Audio/DeviceStream.h"

#include "Relay/Audio/DeviceFormat.h"
#include "Relay/Output/BridgeFailure.h"
#include "Relay/Output/ErrorCodes.h"

#include <algorithm>
#include <cmath>

namespace orvina::relay {

DeviceStream::DeviceStream(AudioHal& hal, AudioObjectId device, bool input)
    : hal_(hal), device_(device), input_(input), format_(hardware::format(hal, device, input)) {
  // At 44100 Hz this gives 88200 samples.
  const double twoSeconds = std::floor(format_.sampleRate * 2);
  ring_ = std::make_shared<FloatRing>(static_cast<std::size_t>(std::max(twoSeconds, 1.0)));
}

DeviceStream::~DeviceStream() { stop(); }

void DeviceStream::start() {
  if (io_) return;
  // The block holds the ring itself, so the realtime side never reaches into this object.
  IoBlock block;
  if (input_) {
    block = [ring = ring_](AudioBufferList buffers) { ring->capture(buffers); };
  } else {
    block = [ring = ring_](AudioBufferList buffers) { ring->render(buffers); };
  }
  auto created = hal_.createIoProc(device_, input_, std::move(block));
  if (created.status != 0 || !created.proc) {
    throw BridgeFailure(codes::audioStreamCreateFailed, created.status);
  }
  io_ = std::move(created.proc);
  if (const std::int32_t status = io_->start(); status != 0) {
    // Drops the created procedure, so isRunning() is false and start() can be tried again.
    stop();
    throw BridgeFailure(codes::audioStreamStartFailed, status);
  }
}

void DeviceStream::stop() {
  if (!io_) return;
  // The procedure goes first: once it is destroyed no callback can put samples back into the
  // emptied ring.
  io_.reset();
  ring_->reset();
}

void DeviceStream::setActive(bool active) {
  if (io_) io_->setActive(active);
}

}  // namespace orvina::relay
