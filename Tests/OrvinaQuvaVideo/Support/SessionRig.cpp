#include "OrvinaQuvaVideo/Support/SessionRig.h"

#include "OrvinaQuvaVideo/Support/NumberStrip.h"

#include "FrameReader/FramePacketStream.h"
#include "Support/TlsTestClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace orvina::testing {

const std::string kReferenceRed =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mO4Y6NBEmIY1TCqYfhqAADTxkAQcV55JAAAAABJRU5ErkJggg==";
const std::string kReferenceBlue =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mPQiLpDEmIY1TCqYfhqAABeaV4QTxXQhQAAAABJRU5ErkJggg==";

namespace {

constexpr int kPlainTolerance = 8;

// One colour within kPlainTolerance on each of red, green and blue. A row equal to the last one
// scanned adds no new values, so a flat picture costs one comparison per row rather than a pass over
// every pixel (which under a sanitizer held the frame channel up for a quarter of a second).
bool isPlain(const frame_reader::FramePacketView& packet) {
  std::array<int, 3> low{255, 255, 255};
  std::array<int, 3> high{0, 0, 0};
  const std::size_t rowBytes = std::size_t(packet.width) * 4;
  const std::uint8_t* previous = nullptr;
  for (std::int32_t y = 0; y < packet.height; ++y) {
    const std::uint8_t* row = packet.pixels.data() + std::int64_t(y) * packet.stride;
    if (previous && std::memcmp(row, previous, rowBytes) == 0) continue;
    previous = row;
    for (std::int32_t x = 0; x < packet.width; ++x) {
      for (int channel = 0; channel < 3; ++channel) {
        low[std::size_t(channel)] = std::min<int>(low[std::size_t(channel)], row[4 * x + channel]);
        high[std::size_t(channel)] = std::max<int>(high[std::size_t(channel)], row[4 * x + channel]);
      }
    }
    for (int channel = 0; channel < 3; ++channel) {
      if (high[std::size_t(channel)] - low[std::size_t(channel)] > kPlainTolerance) return false;
    }
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::uint16_t portOf(const std::string& url) {
  const auto colon = url.rfind(':');
  return std::uint16_t(std::stoi(url.substr(colon + 1)));
}

}  // namespace

std::int64_t wallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SessionRig::SessionRig(std::vector<std::string> emulatorArguments, VideoProcess::Environment environment,
                       OutputPipe outputPipe)
    : emulator_(QUVA_EMULATOR_PROGRAM, std::move(emulatorArguments)) {
  authorityPem_ = readFile(emulator_.authorityFile());
  port_ = portOf(emulator_.origin());
  userDefaults_ = (std::filesystem::temp_directory_path() /
                   ("e2e-defaults-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".json"))
                      .string();
  VideoProcess::Environment settings{{"QUVA_SYNTHETIC_CAMERA", "1"}, {"QUVA_USER_DEFAULTS_FILE", userDefaults_}};
  for (const auto& [name, value] : emulator_.startup().at("environment").items()) settings[name] = value.get<std::string>();
  for (const auto& [name, value] : environment) settings[name] = value;
  program_ = std::make_unique<VideoProcess>(std::vector<std::string>{}, true, settings, outputPipe);
  frameReader_ = std::thread([this] { readFrames(); });
}

SessionRig::~SessionRig() {
  program_->closeInput();
  program_->waitForExit(std::chrono::seconds(20));
  stopping_ = true;
  frameReader_.join();
  program_.reset();
  std::filesystem::remove(userDefaults_);
}

void SessionRig::readFrames() {
  frame_reader::FramePacketStream stream;
  // Reused, like the stream's own buffer: the program's one-frame gate drops the frames that come
  // while this thread reads a packet, so the reader must not be what paces "remote" packets.
  std::vector<std::uint8_t> chunk(1 << 20);
  while (!stopping_) {
    {
      std::unique_lock lock(packetsLock_);
      // Short waits keep the thread responsive to the end of the test.
      if (readingPaused_) {
        packetsChanged_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
    }
    if (!program_->waitForFrameBytes(std::chrono::milliseconds(100))) continue;
    readingFrames_ = true;
    const auto count = program_->readSomeFrameBytes(chunk, std::chrono::milliseconds(0));
    if (count) frameBytesRead_ += *count;
    readingFrames_ = false;
    if (!count) return;  // the channel ended
    stream.append({chunk.data(), *count});
    while (auto packet = stream.nextView()) {
      Packet kept;
      kept.at = Clock::now();
      kept.wallMs = wallMilliseconds();
      kept.header = std::move(packet->header);
      kept.width = packet->width;
      kept.height = packet->height;
      kept.plain = isPlain(*packet);
      const std::int32_t x = packet->width / 8;
      const std::int32_t y = packet->height / 8;
      std::copy_n(packet->pixels.data() + std::int64_t(y) * packet->stride + std::int64_t(x) * 4, 4, kept.stamp.begin());
      kept.number = readNumberStrip(packet->pixels.data(), packet->width, packet->height, packet->stride);
      kept.endOffset = frameBytesRead_.load() - stream.pendingBytes();
      {
        std::lock_guard guard(packetsLock_);
        packets_.push_back(std::move(kept));
      }
      packetsChanged_.notify_all();
    }
    if (stream.error()) {
      std::lock_guard guard(packetsLock_);
      channelError_ = *stream.error();
      return;
    }
  }
}

std::uint64_t SessionRig::frameBytesWritten() const {
  // A read that overlaps the look at the pipe shows as the flag or as a changed count: then look
  // again. The flag is looked at before the count, as the reader adds to the count before it
  // clears the flag: a read that ends between the two looks shows in the count.
  for (;;) {
    const bool readingBefore = readingFrames_;
    const auto readBefore = frameBytesRead_.load();
    const int waiting = program_->frameBytesWaiting();
    const bool readingAfter = readingFrames_;
    const auto readAfter = frameBytesRead_.load();
    if (!readingBefore && !readingAfter && readBefore == readAfter && waiting >= 0) {
      return readBefore + std::uint64_t(waiting);
    }
  }
}

void SessionRig::pauseFrameReading() {
  std::lock_guard guard(packetsLock_);
  readingPaused_ = true;
}

void SessionRig::resumeFrameReading() {
  {
    std::lock_guard guard(packetsLock_);
    readingPaused_ = false;
  }
  packetsChanged_.notify_all();
}

// A pipe is full when its slots are, each a page: a write that does not end on a page boundary
// leaves its last page part empty, so a full pipe can hold fewer bytes than its size. The program's
// write is therefore known to be blocked either when the pipe holds its whole size, or when the
// bytes waiting stop growing for kSettled while the camera's packets keep coming (several each
// tenth of a second) and would otherwise add to them.
bool SessionRig::awaitFullFrameChannel(std::chrono::milliseconds limit) {
  constexpr auto kSettled = std::chrono::seconds(1);
  const auto deadline = Clock::now() + limit;
  const int capacity = program_->frameChannelPipeSize();
  int last = -1;
  auto since = Clock::now();
  for (;;) {
    const int waiting = program_->frameBytesWaiting();
    if (waiting >= capacity) return true;
    const auto now = Clock::now();
    if (waiting != last) {
      last = waiting;
      since = now;
    } else if (waiting > 0 && now - since >= kSettled) {
      return true;
    }
    if (now > deadline) return false;
    // Between two looks, wait on the frame channel's signal, which only bounds the wait.
    std::unique_lock lock(packetsLock_);
    packetsChanged_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

nlohmann::json SessionRig::startPayload(int inputDelayMs) const {
  return {{"provider", "quva"},
          {"videoModel", "q2.1"},
          {"sessionId", "e2e"},
          {"generation", 7},
          {"temporaryApiKey", emulator_.startup().at("api_keys").at(0)},
          {"imageData", kReferenceRed},
          {"orientation", "landscape"},
          {"inputDelayMs", inputDelayMs}};
}

int SessionRig::send(const std::string& action, const nlohmann::json& payload) {
  const int id = ++nextId_;
  const nlohmann::json command{{"id", id}, {"action", action}, {"payload", payload}};
  program_->write(command.dump() + "\n");
  return id;
}

bool SessionRig::readOneLine(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  const auto text = program_->readLine(left);
  if (!text) return false;
  Line line{nlohmann::json::parse(*text, nullptr, false), Clock::now(), wallMilliseconds()};
  lines_.push_back(std::move(line));
  return true;
}

std::optional<SessionRig::Line> SessionRig::awaitLine(const std::function<bool(const Line&)>& condition,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (std::size_t index = 0;; ++index) {
    while (index >= lines_.size()) {
      if (!readOneLine(deadline)) return std::nullopt;
    }
    if (condition(lines_[index])) return lines_[index];
  }
}

std::optional<SessionRig::Line> SessionRig::awaitReply(int id, std::chrono::milliseconds limit) {
  return awaitLine([id](const Line& line) { return line.value.is_object() && line.value.value("id", -1) == id; },
                   limit);
}

std::optional<SessionRig::Line> SessionRig::command(const std::string& action, const nlohmann::json& payload,
                                                    std::chrono::milliseconds limit) {
  return awaitReply(send(action, payload), limit);
}

std::optional<SessionRig::Line> SessionRig::awaitReport(const std::string& type, std::chrono::milliseconds limit) {
  return awaitLine(
      [&](const Line& line) { return line.value.is_object() && line.value.value("event", "") == "report" &&
                                     line.value.value("type", "") == type; },
      limit);
}

std::vector<SessionRig::Line> SessionRig::reports(const std::string& type) const {
  std::vector<Line> found;
  for (const auto& line : lines_) {
    if (line.value.is_object() && line.value.value("event", "") == "report" && line.value.value("type", "") == type) {
      found.push_back(line);
    }
  }
  return found;
}

std::vector<SessionRig::Packet> SessionRig::packets() const {
  std::lock_guard guard(packetsLock_);
  return packets_;
}

bool SessionRig::awaitPackets(const std::function<bool(const std::vector<Packet>&)>& condition,
                              std::chrono::milliseconds limit) {
  std::unique_lock lock(packetsLock_);
  return packetsChanged_.wait_for(lock, limit, [&] { return condition(packets_); });
}

bool SessionRig::awaitQuietFrames(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(packetsLock_);
  for (;;) {
    const std::size_t count = packets_.size();
    const bool changed = packetsChanged_.wait_for(lock, quiet, [&] { return packets_.size() != count; });
    if (!changed) return true;
    if (Clock::now() > deadline) return false;
  }
}

bool SessionRig::awaitEmulator(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    // Between two asks, wait on the frame channel's signal, which only bounds the wait.
    std::unique_lock lock(packetsLock_);
    packetsChanged_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

nlohmann::json SessionRig::getJson(const std::string& path) {
  TlsTestClient client(port_, authorityPem_);
  // The call record is listed only to a caller with an API key.
  const auto answer = client.request(boost::beast::http::verb::get, path, {},
                                     {{"X-Api-Key", emulator_.startup().at("api_keys").at(0).get<std::string>()}});
  if (answer.status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(answer.body, nullptr, false);
}

bool SessionRig::setSwitch(const std::string& name, bool on) {
  TlsTestClient client(port_, authorityPem_);
  return client.request(boost::beast::http::verb::put, "/emulator/switches/" + name, on ? "on" : "off").status == 204;
}

std::string SessionRig::createdSession() {
  for (const auto& call : calls()) {
    if (call.value("method", "") == "POST" && call.value("status", nlohmann::json()) == 200 && call.contains("sessionId")) {
      return call.at("sessionId");
    }
  }
  return {};
}

}  // namespace orvina::testing
