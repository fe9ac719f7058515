#pragma once

#include "Relay/Audio/AudioHal.h"
#include "Relay/Audio/FloatRing.h"

#include <memory>

namespace orvina::relay {

// One IO procedure on one device that captures into its ring (input) or renders from it (output).
// The ring holds two seconds of mono audio at the device rate.
//
// Owned by one owner on the bridge strand (start, stop and destruction happen there); the IO
// procedure runs on the device's realtime thread and touches only the ring. After stop() or
// destruction no IO callback runs, and the ring is empty.
class DeviceStream {
 public:
  // Reads and checks the device's format: BridgeFailure "macos_audio_format_unsupported".
  DeviceStream(AudioHal& hal, AudioObjectId device, bool input);
  ~DeviceStream();
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  // Does nothing when running. Fails with "macos_audio_stream_create_failed:<status>" or, after
  // stopping again, "macos_audio_stream_start_failed:<status>".
  void start();
  // Stops and destroys the IO procedure and empties the ring; repeated calls do nothing.
  void stop();
  // Pauses or resumes a running procedure (a paused one costs the realtime thread nothing); does
  // nothing when not running.
  void setActive(bool active);

  // 0, or the status of a running procedure that lost its source for good (see AudioIoProc::status).
  std::int32_t status() const { return io_ ? io_->status() : 0; }
  bool isRunning() const noexcept { return io_ != nullptr; }
  AudioObjectId deviceId() const noexcept { return device_; }
  bool isInput() const noexcept { return input_; }
  const StreamFormat& format() const noexcept { return format_; }
  FloatRing& ring() noexcept { return *ring_; }
  const FloatRing& ring() const noexcept { return *ring_; }
  // The ring, for a reader that may outlive this stream.
  std::shared_ptr<FloatRing> sharedRing() const noexcept { return ring_; }

 private:
  AudioHal& hal_;
  AudioObjectId device_;
  bool input_;
  StreamFormat format_;
  std::shared_ptr<FloatRing> ring_;
  std::unique_ptr<AudioIoProc> io_;
};

}  // namespace orvina::relay
