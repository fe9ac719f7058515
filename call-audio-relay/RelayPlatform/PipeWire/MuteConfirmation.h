#pragma once

#include <cstdint>

namespace orvina::relay::pipewire {

// When a mute of tapped streams counts as taken, failed, or still waiting: silence must begin within
// `bound` of the start and then hold for `window`; each look at the graph (a round trip to the daemon
// and the reconcilers' work) is given until lookUntil(). Times are steady milliseconds; a value
// driven by one waiter, with no clock of its own.
class MuteConfirmation {
 public:
  struct Limits {
    // By when every stream must be silent.
    std::int64_t bound = 2000;
    // How long silence must hold.
    std::int64_t window = 200;
    // What a look at the graph may take once silence has begun: the look that ends the window is
    // made when the window ends, after the bound when silence began late in it.
    std::int64_t look = 500;
  };

  enum class Verdict : std::uint8_t { waiting, confirmed, timedOut };

  MuteConfirmation(std::int64_t start, Limits limits) : limits_(limits), deadline_(start + limits.bound) {}

  // Until when the next look may wait for the daemon's answer; a look not answered by then fails the
  // mute.
  std::int64_t lookUntil() const;
  // What a look found at `now`: whether every stream is silent.
  Verdict observe(bool silent, std::int64_t now);
  // When to look again at the latest, without any change of the graph (`moveGraceEnds` is when the
  // mute stops waiting for streams to be moved).
  std::int64_t wakeAt(std::int64_t now, std::int64_t moveGraceEnds) const;

 private:
  Limits limits_;
  std::int64_t deadline_;
  // Since when every stream has been silent; -1 while one is heard.
  std::int64_t silentSince_ = -1;
};

}  // namespace orvina::relay::pipewire
