#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvina::relay {

// The audio hardware abstraction the relay works on: devices, their stream formats, IO procedures
// that run on the device's realtime thread, and the audio processes of other applications. The
// relay's own logic sees only this interface; PipeWireAudioHal implements it on Linux and
// FakeAudioHal in tests.

using AudioObjectId = std::uint32_t;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Transport types of devices, as four-character codes.
namespace transport {
inline constexpr std::uint32_t virtualDevice = fourCharCode("virt");
inline constexpr std::uint32_t aggregate = fourCharCode("grup");
inline constexpr std::uint32_t builtIn = fourCharCode("bltn");
inline constexpr std::uint32_t usb = fourCharCode("usb ");
inline constexpr std::uint32_t bluetooth = fourCharCode("blue");
inline constexpr std::uint32_t pci = fourCharCode("pci ");
}  // namespace transport

// The stream format of one direction of a device.
struct StreamFormat {
  static constexpr std::uint32_t linearPcm = fourCharCode("lpcm");
  static constexpr std::uint32_t flagIsFloat = 1;
  static constexpr std::uint32_t flagIsBigEndian = 2;
  static constexpr std::uint32_t flagIsNonInterleaved = 32;

  std::uint32_t formatId = 0;
  std::uint32_t flags = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t channelsPerFrame = 0;
  double sampleRate = 0;
};

// One buffer of an IO cycle: `channels` interleaved 32-bit float channels over `byteSize` bytes.
// `data` may be null (a buffer without data).
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byteSize = 0;
  float* data = nullptr;
};
using AudioBufferList = std::span<AudioBuffer>;

// A device as the HAL reads it. Reads that fail give neutral values: an empty uid or name, 0
// channels, transport 0, alive false.
struct HalDevice {
  AudioObjectId id = 0;
  std::string uid;
  bool alive = false;
  std::string name;
  int inputChannels = 0;
  int outputChannels = 0;
  std::uint32_t transport = 0;
};

// One audio process object of the system: on PipeWire an application's audio stream. `pid` is 0
// when unreadable; `bundleId` is the application identifier the stream carries, empty when none.
struct HalProcess {
  AudioObjectId objectId = 0;
  std::int32_t pid = 0;
  std::string bundleId;
  bool runningInput = false;
  bool runningOutput = false;
};

// The block an IO procedure calls once per realtime cycle with the cycle's input buffers (an input
// procedure) or output buffers (an output procedure). It runs on the device's realtime thread: it
// must never wait, allocate or throw.
using IoBlock = std::function<void(AudioBufferList buffers)>;

// An IO procedure created on one device, started or not. Not thread-safe; owned by one stream.
// Destroying it stops the device for this procedure and destroys the procedure: once the destructor
// returns, no call of its block runs and none will start.
class AudioIoProc {
 public:
  virtual ~AudioIoProc() = default;
  // Starts the device with this procedure; 0 or the platform's failure status.
  virtual std::int32_t start() = 0;
  // Pauses (false) or resumes (true) a started procedure: a paused one is not called and costs the
  // realtime thread nothing. 0 or the platform's failure status.
  virtual std::int32_t setActive(bool active) = 0;
  // 0 while the started procedure can still be served; the platform's failure status once an input
  // procedure has lost its source and nothing has connected it again for a while (a microphone gone
  // with nobody to connect the stream to another one): it would never be called again.
  virtual std::int32_t status() const = 0;
};

// What creating an IO procedure gave: status 0 and the procedure, or the failure status.
struct IoProcResult {
  std::int32_t status = 0;
  std::unique_ptr<AudioIoProc> proc;
};

// How a process tap treats the tapped processes' own playback: unmuted (still heard as before) or
// muted while tapped (silent on the speakers while the tap keeps receiving it).
enum class TapMuteBehavior : std::uint8_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

// What a process tap captures: the output of exactly the listed process objects, mixed down to
// stereo. A value; any thread.
struct TapDescription {
  std::vector<AudioObjectId> processes;
  std::string name;
  bool isPrivate = true;
  bool isExclusive = false;
  bool isStereoMixdown = true;
  TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
};

// A tap on other processes' audio output, with its input IO procedure: the block receives the
// tapped mix once per realtime cycle. Not thread-safe; owned by one owner. Destroying it stops the
// procedure (no block call runs after the destructor returns), gives the tapped processes their
// playback back and removes everything the tap added to the system.
class AudioProcessTap {
 public:
  virtual ~AudioProcessTap() = default;
  // The format the block receives: interleaved 32-bit floats.
  virtual StreamFormat format() const = 0;
  // Starts the IO procedure; 0 or the platform's failure status.
  virtual std::int32_t start() = 0;
  // Applies a changed description (its mute behaviour); 0 or the platform's failure status.
  virtual std::int32_t setDescription(const TapDescription& description) = 0;
};

struct ProcessTapResult {
  std::int32_t status = 0;
  std::unique_ptr<AudioProcessTap> tap;
};

// Thread-safe: each call reads the system's current state; the calls may block briefly.
class AudioHal {
 public:
  virtual ~AudioHal() = default;

  // Every device of the system, in the system's list order.
  virtual std::vector<HalDevice> devices() const = 0;
  // The system's default input or output device; 0 when there is none or it cannot be read.
  virtual AudioObjectId defaultDevice(bool input) const = 0;
  // The device's stream format in one direction; none when it cannot be read.
  virtual std::optional<StreamFormat> streamFormat(AudioObjectId device, bool input) const = 0;
  // Creates (does not start) an IO procedure on the device in one direction.
  virtual IoProcResult createIoProc(AudioObjectId device, bool input, IoBlock block) = 0;
  // The audio process objects of the system, in the system's list order.
  virtual std::vector<HalProcess> processes() const = 0;
  // Creates (does not start) a tap on the described processes' output.
  virtual ProcessTapResult createProcessTap(const TapDescription& description, IoBlock block) = 0;

  // A number that changes whenever the device list may have changed (a device, or one of its
  // ports, appeared or went; a reconnection), read from what the HAL already knows, without asking
  // the system: a reader that keeps what it listed lists again only when this moved.
  virtual std::uint64_t deviceListVersion() const = 0;

  // The audio service can be reached. Once it went away (a daemon restart), the HAL lists nothing
  // and refuses IO procedures until reconnect() succeeds.
  virtual bool isConnected() const = 0;
  // Connects to the service again. Only after every IO procedure and tap of the old connection has
  // been destroyed (it fails while one lives); false while the service is not there.
  virtual bool reconnect() = 0;
};

}  // namespace orvina::relay
