#pragma once

#include "Relay/Audio/AudioHal.h"

#include <map>
#include <mutex>
#include <set>

namespace orvina::relay {

// The test double of AudioHal: the test sets devices, formats, defaults and process objects, and IO
// procedures run only when the test calls tick(), one cycle each. Thread-safe (one mutex), though
// tests drive it from one thread; blocks run outside the mutex.
class FakeAudioHal final : public AudioHal {
 public:
  struct Device {
    HalDevice info;
    std::optional<StreamFormat> inputFormat;
    std::optional<StreamFormat> outputFormat;
  };

  // The pseudo device whose queued input every started process tap receives (two channels).
  static constexpr AudioObjectId tapDevice = 0xFA4E;

  // A float format as the devices of a real system report it.
  static StreamFormat floatFormat(double sampleRate, std::uint32_t channels);
  // A duplex, input-only or output-only device with float formats at `rate`.
  static Device device(AudioObjectId id, std::string uid, std::string name, int inputs, int outputs,
                       std::uint32_t transport, double rate = 48000);

  void setDevices(std::vector<Device> devices);
  void setDefaultDevice(bool input, AudioObjectId device);
  void setProcesses(std::vector<HalProcess> processes);
  // The next createIoProc (or start) fails with `status`.
  void failNextCreate(std::int32_t status);
  void failNextStart(std::int32_t status);
  // The next createProcessTap, or the next description change of a tap, fails with `status`.
  void failNextTap(std::int32_t status);
  void failNextTapChange(std::int32_t status);

  // The input procedures of `device` report `status` as having lost their source (0: served again).
  void loseSource(AudioObjectId device, std::int32_t status);
  // Queues interleaved samples for the input procedures of `device`.
  void feedInput(AudioObjectId device, std::vector<float> interleaved);
  // Runs one cycle of `frames` frames on every started procedure: input procedures get the queued
  // samples (silence when none are left), output procedures render into the device's record.
  void tick(std::size_t frames);
  // Every procedure started from now on runs one cycle of `frames` frames at once, inside its
  // start(), as a real device may deliver before the starter's next step.
  void setFramesOnStart(std::size_t frames);
  // Everything the output procedures of `device` rendered, interleaved; cleared by the call.
  std::vector<float> takeRendered(AudioObjectId device);
  std::size_t startedProcCount() const;
  // Taps alive now, and the description the newest tap last received (created or changed).
  std::size_t liveTapCount() const;
  std::optional<TapDescription> lastTapDescription() const;

  std::vector<HalDevice> devices() const override;
  AudioObjectId defaultDevice(bool input) const override;
  std::optional<StreamFormat> streamFormat(AudioObjectId device, bool input) const override;
  IoProcResult createIoProc(AudioObjectId device, bool input, IoBlock block) override;
  std::vector<HalProcess> processes() const override;
  ProcessTapResult createProcessTap(const TapDescription& description, IoBlock block) override;
  std::uint64_t deviceListVersion() const override;
  bool isConnected() const override;
  bool reconnect() override;

  // The service goes away (false) or comes back (true); reconnect() succeeds only while it is there.
  void setServiceUp(bool up);
  // Whether the HAL is connected, and how many reconnections were tried.
  int reconnectAttempts() const;
  // How many times the device list was read.
  std::size_t deviceListings() const;

 private:
  class Proc;
  class Tap;
  struct Started {
    AudioObjectId device;
    bool input;
    std::uint32_t channels;
    IoBlock* block;
    // Paused procedures are not run by tick().
    bool active = true;
  };

  void registerStarted(Proc* proc, Started started);
  void runCycle(const Started& started, std::size_t frames);
  void unregister(Proc* proc);

  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  AudioObjectId defaultInput_ = 0;
  AudioObjectId defaultOutput_ = 0;
  std::vector<HalProcess> processes_;
  std::int32_t nextCreateFailure_ = 0;
  std::int32_t nextStartFailure_ = 0;
  std::int32_t nextTapFailure_ = 0;
  std::int32_t nextTapChangeFailure_ = 0;
  std::size_t liveTaps_ = 0;
  std::optional<TapDescription> lastTapDescription_;
  std::size_t framesOnStart_ = 0;
  std::uint64_t deviceListVersion_ = 0;
  mutable std::size_t deviceListings_ = 0;
  bool serviceUp_ = true;
  bool connected_ = true;
  int reconnectAttempts_ = 0;
  std::map<Proc*, Started> started_;
  std::map<AudioObjectId, std::vector<float>> pendingInput_;
  std::map<AudioObjectId, std::int32_t> sourceLost_;
  std::map<AudioObjectId, std::vector<float>> rendered_;
};

}  // namespace orvina::relay
