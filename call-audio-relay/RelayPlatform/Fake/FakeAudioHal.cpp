/*
 * Simulates an audio system in memory, with cycles driven by the caller instead of a device clock.
 * Starting a procedure enters it in started_; a cycle then moves samples from the device's pending
 * queue into an input block, or from an output block into the device's rendered record. A tap is
 * an input procedure on a pseudo device plus a live count and a recorded description. Planned
 * failures are used up by the call they hit. The one mutex is not recursive, so code that runs
 * blocks or calls another locking method must not hold it.
 */
#include "RelayPlatform/Fake/FakeAudioHal.h"

#include <algorithm>
#include <utility>

namespace orvina::relay {

// Once started, started_ holds this object's address and a pointer to its block_, so the
// destructor has to take the entry out before either goes away.
class FakeAudioHal::Proc final : public AudioIoProc {
 public:
  Proc(FakeAudioHal& hal, AudioObjectId device, bool input, std::uint32_t channels, IoBlock block)
      : hal_(hal), device_(device), input_(input), channels_(channels), block_(std::move(block)) {}
  ~Proc() override { hal_.unregister(this); }

  std::int32_t start() override {
    std::int32_t failure = 0;
    {
      std::lock_guard guard(hal_.mutex_);
      // The swap takes the planned failure and clears it, so the next start succeeds. A failed
      // start leaves the procedure unregistered.
      std::swap(failure, hal_.nextStartFailure_);
    }
    if (failure != 0) return failure;
    hal_.registerStarted(this, Started{device_, input_, channels_, &block_});
    std::size_t frames = 0;
    {
      std::lock_guard guard(hal_.mutex_);
      frames = hal_.framesOnStart_;
    }
    // Runs after the guard is gone, since runCycle() locks the same mutex and the block may call
    // back into the HAL.
    if (frames > 0) hal_.runCycle(Started{device_, input_, channels_, &block_}, frames);
    return 0;
  }

  std::int32_t setActive(bool active) override {
    std::lock_guard guard(hal_.mutex_);
    // Has no effect before start(): there is no entry to mark, and starting enters the procedure
    // as active.
    if (const auto found = hal_.started_.find(this); found != hal_.started_.end()) found->second.active = active;
    return 0;
  }

  std::int32_t status() const override {
    std::lock_guard guard(hal_.mutex_);
    const auto found = hal_.sourceLost_.find(device_);
    return input_ && found != hal_.sourceLost_.end() ? found->second : 0;
  }

 private:
  FakeAudioHal& hal_;
  AudioObjectId device_;
  bool input_;
  std::uint32_t channels_;
  IoBlock block_;
};

// Wraps a two-channel input procedure on tapDevice, so feedInput() on that id supplies its audio,
// and counts itself in liveTaps_ while it exists.
class FakeAudioHal::Tap final : public AudioProcessTap {
 public:
  Tap(FakeAudioHal& hal, IoBlock block) : proc_(hal, tapDevice, true, 2, std::move(block)), hal_(hal) {
    std::lock_guard guard(hal_.mutex_);
    ++hal_.liveTaps_;
  }
  ~Tap() override {
    // The guard ends with this body, before proc_ is destroyed and locks the mutex again to
    // unregister.
    std::lock_guard guard(hal_.mutex_);
    --hal_.liveTaps_;
  }

  StreamFormat format() const override { return floatFormat(48000, 2); }
  std::int32_t start() override { return proc_.start(); }
  std::int32_t setDescription(const TapDescription& description) override {
    std::lock_guard guard(hal_.mutex_);
    // A failed change returns before the description is stored, so lastTapDescription() keeps the
    // previous one.
    if (const std::int32_t failure = std::exchange(hal_.nextTapChangeFailure_, 0); failure != 0) return failure;
    hal_.lastTapDescription_ = description;
    return 0;
  }

 private:
  Proc proc_;
  FakeAudioHal& hal_;
};

StreamFormat FakeAudioHal::floatFormat(double sampleRate, std::uint32_t channels) {
  return StreamFormat{StreamFormat::linearPcm, StreamFormat::flagIsFloat, 32, channels, sampleRate};
}

FakeAudioHal::Device FakeAudioHal::device(AudioObjectId id, std::string uid, std::string name, int inputs,
                                          int outputs, std::uint32_t transport, double rate) {
  Device device;
  device.info = HalDevice{id, std::move(uid), true, std::move(name), inputs, outputs, transport};
  // A direction without channels gets no format, which later makes createIoProc() refuse it.
  if (inputs > 0) device.inputFormat = floatFormat(rate, static_cast<std::uint32_t>(inputs));
  if (outputs > 0) device.outputFormat = floatFormat(rate, static_cast<std::uint32_t>(outputs));
  return device;
}

void FakeAudioHal::setDevices(std::vector<Device> devices) {
  std::lock_guard guard(mutex_);
  devices_ = std::move(devices);
  ++deviceListVersion_;
}

std::size_t FakeAudioHal::deviceListings() const {
  std::lock_guard guard(mutex_);
  return deviceListings_;
}

std::uint64_t FakeAudioHal::deviceListVersion() const {
  std::lock_guard guard(mutex_);
  return deviceListVersion_;
}

void FakeAudioHal::setDefaultDevice(bool input, AudioObjectId device) {
  std::lock_guard guard(mutex_);
  (input ? defaultInput_ : defaultOutput_) = device;
}

void FakeAudioHal::setProcesses(std::vector<HalProcess> processes) {
  std::lock_guard guard(mutex_);
  processes_ = std::move(processes);
}

void FakeAudioHal::failNextCreate(std::int32_t status) {
  std::lock_guard guard(mutex_);
  nextCreateFailure_ = status;
}

void FakeAudioHal::failNextStart(std::int32_t status) {
  std::lock_guard guard(mutex_);
  nextStartFailure_ = status;
}

void FakeAudioHal::failNextTap(std::int32_t status) {
  std::lock_guard guard(mutex_);
  nextTapFailure_ = status;
}

void FakeAudioHal::failNextTapChange(std::int32_t status) {
  std::lock_guard guard(mutex_);
  nextTapChangeFailure_ = status;
}

std::size_t FakeAudioHal::liveTapCount() const {
  std::lock_guard guard(mutex_);
  return liveTaps_;
}

std::optional<TapDescription> FakeAudioHal::lastTapDescription() const {
  std::lock_guard guard(mutex_);
  return lastTapDescription_;
}

ProcessTapResult FakeAudioHal::createProcessTap(const TapDescription& description, IoBlock block) {
  {
    std::lock_guard guard(mutex_);
    if (const std::int32_t failure = std::exchange(nextTapFailure_, 0); failure != 0) return {failure, nullptr};
    lastTapDescription_ = description;
  }
  // Built outside the lock because the Tap constructor takes it to raise the live count.
  return {0, std::make_unique<Tap>(*this, std::move(block))};
}

void FakeAudioHal::feedInput(AudioObjectId device, std::vector<float> interleaved) {
  std::lock_guard guard(mutex_);
  auto& queue = pendingInput_[device];
  queue.insert(queue.end(), interleaved.begin(), interleaved.end());
}

void FakeAudioHal::tick(std::size_t frames) {
  std::vector<Started> cycle;
  {
    // Copies the active entries so that blocks run without the lock. The copies still point at the
    // procedures' blocks, so those must live until the tick ends.
    std::lock_guard guard(mutex_);
    for (const auto& [proc, started] : started_) {
      if (started.active) cycle.push_back(started);
    }
  }
  for (const auto& started : cycle) runCycle(started, frames);
}

void FakeAudioHal::setFramesOnStart(std::size_t frames) {
  std::lock_guard guard(mutex_);
  framesOnStart_ = frames;
}

void FakeAudioHal::runCycle(const Started& started, std::size_t frames) {
  {
    // Starts as silence, so a short queue leaves zeros at the end. With 480 frames of two
    // channels, 960 samples are needed; if 100 are queued, 860 stay zero.
    std::vector<float> samples(frames * started.channels, 0.0f);
    if (started.input) {
      std::lock_guard guard(mutex_);
      // The queue belongs to the device, not to the procedure: samples taken by one are gone for
      // the next one on the same device.
      auto& queue = pendingInput_[started.device];
      const std::size_t take = std::min(queue.size(), samples.size());
      std::copy_n(queue.begin(), take, samples.begin());
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    }
    AudioBuffer buffer{started.channels, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
    (*started.block)(AudioBufferList(&buffer, 1));
    if (!started.input) {
      std::lock_guard guard(mutex_);
      auto& out = rendered_[started.device];
      out.insert(out.end(), samples.begin(), samples.end());
    }
  }
}

std::vector<float> FakeAudioHal::takeRendered(AudioObjectId device) {
  std::lock_guard guard(mutex_);
  return std::exchange(rendered_[device], {});
}

// Counts paused procedures too, since pausing keeps the entry.
std::size_t FakeAudioHal::startedProcCount() const {
  std::lock_guard guard(mutex_);
  return started_.size();
}

std::vector<HalDevice> FakeAudioHal::devices() const {
  std::lock_guard guard(mutex_);
  ++deviceListings_;
  std::vector<HalDevice> out;
  // The listing is counted even while disconnected, when the result is empty.
  if (!connected_) return out;
  for (const auto& device : devices_) out.push_back(device.info);
  return out;
}

AudioObjectId FakeAudioHal::defaultDevice(bool input) const {
  std::lock_guard guard(mutex_);
  return input ? defaultInput_ : defaultOutput_;
}

std::optional<StreamFormat> FakeAudioHal::streamFormat(AudioObjectId device, bool input) const {
  std::lock_guard guard(mutex_);
  for (const auto& candidate : devices_) {
    if (candidate.info.id == device) return input ? candidate.inputFormat : candidate.outputFormat;
  }
  return std::nullopt;
}

IoProcResult FakeAudioHal::createIoProc(AudioObjectId device, bool input, IoBlock block) {
  // Looked up before the guard, because streamFormat() locks the mutex itself.
  const auto format = streamFormat(device, input);
  std::lock_guard guard(mutex_);
  // A planned failure comes before the format check, so it is used up even for an unknown device.
  if (nextCreateFailure_ != 0) return {std::exchange(nextCreateFailure_, 0), nullptr};
  if (!format) return {-2, nullptr};
  return {0, std::make_unique<Proc>(*this, device, input, format->channelsPerFrame, std::move(block))};
}

std::vector<HalProcess> FakeAudioHal::processes() const {
  std::lock_guard guard(mutex_);
  if (!connected_) return {};
  return processes_;
}

bool FakeAudioHal::isConnected() const {
  std::lock_guard guard(mutex_);
  return connected_;
}

bool FakeAudioHal::reconnect() {
  std::lock_guard guard(mutex_);
  ++reconnectAttempts_;
  // Refused while a started procedure or a tap remains, paused ones included; the attempt has been
  // counted by then. Procedures created but not started do not hold it back.
  if (!started_.empty() || liveTaps_ > 0) return false;
  connected_ = serviceUp_;
  ++deviceListVersion_;
  return connected_;
}

void FakeAudioHal::loseSource(AudioObjectId device, std::int32_t status) {
  std::lock_guard guard(mutex_);
  sourceLost_[device] = status;
}

void FakeAudioHal::setServiceUp(bool up) {
  std::lock_guard guard(mutex_);
  serviceUp_ = up;
  // Losing the service disconnects at once, but its return does not connect: that takes a
  // reconnect().
  if (!up) connected_ = false;
  ++deviceListVersion_;
}

int FakeAudioHal::reconnectAttempts() const {
  std::lock_guard guard(mutex_);
  return reconnectAttempts_;
}

void FakeAudioHal::registerStarted(Proc* proc, Started started) {
  std::lock_guard guard(mutex_);
  // Starting again replaces the entry, which also makes a paused procedure active.
  started_[proc] = started;
}

void FakeAudioHal::unregister(Proc* proc) {
  std::lock_guard guard(mutex_);
  started_.erase(proc);
}

}  // namespace orvina::relay
