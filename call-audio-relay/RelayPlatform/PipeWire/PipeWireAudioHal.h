#pragma once

#include "Relay/Audio/AudioHal.h"
#include "RelayPlatform/PipeWire/HeldTargets.h"

#include <chrono>
#include <memory>

namespace orvina::relay {

namespace pipewire {
class RoutingGuardian;
}

// The relay's audio HAL on PipeWire (libpipewire-0.3).
//
// How it works: one PipeWire connection runs on its own thread loop. A mirror of the registry
// (audio nodes with their properties and states, ports, clients, the default devices) is kept by the
// loop's callbacks, which only copy what they receive into the mirror; the mirror is guarded by the
// loop's lock. Every read takes that lock, makes a round trip to the daemon so the mirror is current,
// and copies what it needs out. IO procedures are PipeWire streams of 32-bit float samples linked to
// the device's node; their realtime callback hands the buffer to the procedure's block, which only
// try-locks. A process tap is a capture stream fed by links of this client from the tapped playback
// streams (see PipeWireTap); everything it adds dies with this client's connection.
//
// Thread-safe. Owned by the program's main; it must outlive the IO procedures it creates. A HAL
// that could not connect, or whose daemon went away, lists nothing and refuses IO procedures until
// reconnect() succeeds. Status numbers are PipeWire's
// results: negative errno values.
class PipeWireAudioHal final : public AudioHal {
 public:
  // Connects to the daemon of the session (PIPEWIRE_REMOTE / XDG_RUNTIME_DIR); never fails.
  // `timeout` bounds each wait for the daemon: a busy machine may hold a live daemon up for seconds.
  static std::unique_ptr<PipeWireAudioHal> connect(std::chrono::seconds timeout = std::chrono::seconds(5));
  ~PipeWireAudioHal() override;
  PipeWireAudioHal(const PipeWireAudioHal&) = delete;
  PipeWireAudioHal& operator=(const PipeWireAudioHal&) = delete;

  // The daemon was reached and the connection still stands.
  bool isConnected() const override;
  std::uint64_t deviceListVersion() const override;
  // Connects again (a daemon restart), once no IO procedure of the old connection lives.
  bool reconnect() override;

  std::vector<HalDevice> devices() const override;
  AudioObjectId defaultDevice(bool input) const override;
  std::optional<StreamFormat> streamFormat(AudioObjectId device, bool input) const override;
  IoProcResult createIoProc(AudioObjectId device, bool input, IoBlock block) override;
  std::vector<HalProcess> processes() const override;
  // Muted taps tell `guardian` which streams they hold and give back, so that it can give them back
  // should this process die first. Set before any tap exists; the guardian outlives the HAL.
  void setRoutingGuardian(pipewire::RoutingGuardian* guardian);
  // Gives each held stream its own target back where its target still names the private sink it was
  // sent to (a target someone chose since stays), and waits until the daemon has taken the changes.
  // The guardian's work, on its own connection.
  void giveBackTargets(const pipewire::HeldTargets& held);
  ProcessTapResult createProcessTap(const TapDescription& description, IoBlock block) override;

  struct Impl;

 private:
  explicit PipeWireAudioHal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvina::relay
