#pragma once

// Small checks shared by the tests that drive the real program against quva-emulator.

#include "OrvinaQuvaVideo/Support/SessionRig.h"
#include "Platform/Text/Text.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace orvina::testing {

// The first landscape size the program asks the bot for.
inline constexpr std::int32_t kLandscapeTargetWidth = 1728;
inline constexpr std::int32_t kLandscapeTargetHeight = 972;
// The size adaptive quality rises to on a good network, about 15 s into a session.
inline constexpr std::int32_t kLandscapeTopWidth = 1920;
inline constexpr std::int32_t kLandscapeTopHeight = 1080;

inline int colourDistance(const std::array<std::uint8_t, 4>& a, const std::array<std::uint8_t, 4>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

inline bool isResult(const std::optional<SessionRig::Line>& reply) { return reply && reply->value.contains("result"); }

inline bool isError(const std::optional<SessionRig::Line>& reply) {
  return reply && reply->value == nlohmann::json({{"error", "native_video_failed"}, {"id", reply->value.at("id")}});
}

// Packets of `kind` from index `from` on.
inline std::size_t countKind(const std::vector<SessionRig::Packet>& packets, const std::string& kind,
                             std::size_t from = 0) {
  return std::size_t(std::count_if(packets.begin() + std::ptrdiff_t(std::min(from, packets.size())), packets.end(),
                                   [&](const SessionRig::Packet& packet) { return packet.kind() == kind; }));
}

// The emulator's recorded calls of `method` whose path ends with `pathSuffix` (of `session` only,
// when given).
inline std::size_t callsOf(const nlohmann::json& calls, const std::string& method, const std::string& pathSuffix,
                           const std::string& session = {}) {
  return std::size_t(std::count_if(calls.begin(), calls.end(), [&](const nlohmann::json& call) {
    const std::string path = call.value("path", "");
    return call.value("method", "") == method && path.ends_with(pathSuffix) &&
           (session.empty() || call.value("sessionId", "") == session);
  }));
}

// The packets of `kind` (any kind when empty) that the program accepted after `line` reached the
// test, judged on the program's own acceptance stamp ("receivedAtMs", wall-clock milliseconds).
// When they were read says little: descriptor 3 is read on a thread of its own, which under load
// lags the reading of standard output, so a packet written before the line can be read after it.
// A frame still in the channel when the outputs end was accepted before they ended.
inline std::size_t acceptedAfter(const std::vector<SessionRig::Packet>& packets, const SessionRig::Line& line,
                                 const std::string& kind = {}) {
  // The line was read within the millisecond `wallMs` names: a stamp from the next one on is later.
  const double after = double(line.wallMs + 1);
  return std::size_t(std::count_if(packets.begin(), packets.end(), [&](const SessionRig::Packet& packet) {
    return (kind.empty() || packet.kind() == kind) && packet.header.at("receivedAtMs").get<double>() >= after;
  }));
}

// The generated frames across a change of their size: where the first "remote" packet of
// `width` x `height` is, and the largest gap between consecutive "remote" packets from the last one
// before it to `afterMs` after it, on the program's own acceptance stamps ("receivedAtMs"): the
// hole the change leaves, and the first frames of the new size, which meet every buffer of the new
// size for the first time. None while no packet of that size has come.
struct SizeSwitch {
  std::size_t firstIndex = 0;
  double atMs = 0;
  double largestGapMs = 0;
};

inline std::optional<SizeSwitch> sizeSwitch(const std::vector<SessionRig::Packet>& packets, std::int32_t width,
                                            std::int32_t height, double afterMs) {
  std::optional<SizeSwitch> found;
  std::optional<double> before;
  for (std::size_t index = 0; index < packets.size() && !found; ++index) {
    const auto& packet = packets[index];
    if (packet.kind() != "remote") continue;
    const double at = packet.header.at("receivedAtMs");
    if (packet.width == width && packet.height == height) {
      found = SizeSwitch{index, at, before ? at - *before : 0};
    } else {
      before = at;
    }
  }
  if (!found) return std::nullopt;
  double last = found->atMs;
  for (std::size_t index = found->firstIndex + 1; index < packets.size(); ++index) {
    if (packets[index].kind() != "remote") continue;
    const double at = packets[index].header.at("receivedAtMs");
    if (at > found->atMs + afterMs) break;
    found->largestGapMs = std::max(found->largestGapMs, at - last);
    last = at;
  }
  return found;
}

// The largest reference the program takes: a data URL of 6 MiB of text, so 4.5 MiB of picture (the
// program uploads the bytes as they are; the bot stamps a colour derived from them).
inline std::string largestReference(std::uint8_t fill) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  constexpr std::size_t kTextBytes = 6'291'456;
  std::string bytes((kTextBytes - kPrefix.size()) / 4 * 3, char(fill));
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
  return std::string(kPrefix) + text::base64Encode(bytes);
}

// Milliseconds of the steady clock, which the program's own frame stamps also count.
inline double steadyMs(SessionRig::Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

}  // namespace orvina::testing
