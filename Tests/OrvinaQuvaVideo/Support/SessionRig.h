#pragma once

// One quva-emulator and one OrvinaQuvaVideo on the synthetic camera, wired together as a user's
// machine runs them: the program gets the emulator's settings, its standard output is read line by
// line on the test's thread, and its descriptor 3 is drained on a thread of its own, so that the
// frame channel never backs up and every packet keeps its arrival time. Every wait is bounded.

#include "OrvinaQuvaVideo/Support/VideoProcess.h"
#include "Support/EmulatorProcess.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvina::testing {

// Two different 16 x 16 PNG pictures as data URLs (the emulator stamps a colour derived from the
// reference's bytes into every generated frame).
extern const std::string kReferenceRed;
extern const std::string kReferenceBlue;

// The wall clock in milliseconds since 1970, as the emulator's records and the reports carry it.
std::int64_t wallMilliseconds();

class SessionRig {
 public:
  using Clock = std::chrono::steady_clock;

  // One line of standard output.
  struct Line {
    nlohmann::json value;
    Clock::time_point at;
    std::int64_t wallMs = 0;
  };

  // What the test keeps of one descriptor-3 packet.
  struct Packet {
    nlohmann::json header;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool plain = false;  // one colour (within a codec's noise)
    std::array<std::uint8_t, 4> stamp{};  // RGBA in the middle of the top-left sixteenth
    std::optional<std::uint32_t> number;  // the synthetic camera's frame number strip, when readable
    std::uint64_t endOffset = 0;  // where the packet ends in the bytes of descriptor 3
    Clock::time_point at;
    std::int64_t wallMs = 0;
    std::string kind() const { return header.value("kind", ""); }
    bool muted() const { return header.value("cameraMuted", false); }
  };

  // `emulatorArguments` go to quva-emulator (for example {"--fail", "sts-fails"}); `environment`
  // adds to or replaces the program's settings; `outputPipe` shapes its standard output pipe.
  explicit SessionRig(std::vector<std::string> emulatorArguments = {}, VideoProcess::Environment environment = {},
                      OutputPipe outputPipe = {});
  ~SessionRig();
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  VideoProcess& program() { return *program_; }
  quva::testing::EmulatorProcess& emulator() { return emulator_; }

  // A "start" payload for this emulator: session "e2e", generation 7, landscape, the red reference.
  nlohmann::json startPayload(int inputDelayMs = 0) const;

  // Writes one command; returns its id.
  int send(const std::string& action, const nlohmann::json& payload = nlohmann::json::object());
  // The reply to command `id` (the whole line); none when none came within `limit`.
  std::optional<Line> awaitReply(int id, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends and waits for the reply.
  std::optional<Line> command(const std::string& action, const nlohmann::json& payload = nlohmann::json::object(),
                              std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads standard output until a line satisfies `condition` (lines read before count too); the
  // line, or none when none came within `limit`.
  std::optional<Line> awaitLine(const std::function<bool(const Line&)>& condition,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::optional<Line> awaitReport(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every line read so far.
  const std::vector<Line>& lines() const { return lines_; }
  std::vector<Line> reports(const std::string& type) const;

  // The packets read so far.
  std::vector<Packet> packets() const;
  // How many bytes the program has written to descriptor 3 so far: those read plus those waiting in
  // the pipe, taken while no read is under way. A packet that ends beyond it was not yet written.
  std::uint64_t frameBytesWritten() const;
  // Stops and resumes reading descriptor 3, as a host that is busy elsewhere does: the program's
  // write of a packet then blocks once the pipe is full.
  void pauseFrameReading();
  void resumeFrameReading();
  // Waits until descriptor 3's pipe is full while reading is paused (a packet's write is blocked
  // in the middle); false when it did not fill within `limit`.
  bool awaitFullFrameChannel(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What broke the frame channel's packets; empty while they are sound.
  std::string channelError() const {
    std::lock_guard guard(packetsLock_);
    return channelError_;
  }
  // Waits until the packets read so far satisfy `condition`.
  bool awaitPackets(const std::function<bool(const std::vector<Packet>&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until no packet has come for `quiet` (at most `limit` in all); true when it was quiet.
  bool awaitQuietFrames(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Asks `condition` (which reads the emulator's records) again every 50 ms until it holds; false
  // when it did not within `limit`.
  bool awaitEmulator(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The emulator's control endpoints.
  nlohmann::json getJson(const std::string& path);
  bool setSwitch(const std::string& name, bool on);
  nlohmann::json calls() { return getJson("/emulator/calls").value("calls", nlohmann::json::array()); }
  // The id of the session the emulator created (its POST "/session" answered 200); empty when none.
  std::string createdSession();

 private:
  void readFrames();
  bool readOneLine(Clock::time_point deadline);

  quva::testing::EmulatorProcess emulator_;
  std::string authorityPem_;
  std::uint16_t port_ = 0;
  std::string userDefaults_;
  std::unique_ptr<VideoProcess> program_;
  std::vector<Line> lines_;
  int nextId_ = 0;

  mutable std::mutex packetsLock_;
  std::condition_variable packetsChanged_;
  std::vector<Packet> packets_;
  std::string channelError_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> readingFrames_{false};  // a read of descriptor 3 is under way
  bool readingPaused_ = false;                // guarded by packetsLock_
  std::atomic<std::uint64_t> frameBytesRead_{0};
  std::thread frameReader_;
};

}  // namespace orvina::testing
