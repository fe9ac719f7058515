#pragma once

#include "Platform/LowestRanked.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace orvina {

// The slot policy of the loopback servers (the HTTPS server and the room hub), over their own list
// of open connections kept oldest first: whether one more connection may be accepted, and which
// connection not yet proved (authenticated, joined) is closed to make room.
//
// At most `maxConnections` are open, and at most `maxUnproved` of them unproved. When a bound is
// passed, unproved connections are closed, the lowest rank first and the oldest first within a
// rank: first one that has sent nothing through its first `newConnectionGrace`, then one whose
// request or message was judged and did not prove its caller, whatever it is doing, then one past
// its grace whose first request is still coming, but that one only while no connection is silent,
// however young: a silent one makes room once its grace ends instead. One in its grace that was not
// judged is kept, and so is one the server keeps (`kept`). So neither idle nor busy connections,
// however many and however fast they come, close a peer that has spoken before it could prove
// itself. While none can make room, accepting waits until the next grace ends (nextGraceEnd) or a
// connection ends or is judged.
//
// `View` tells, for an element of the range, its SlotState (`state(element)`) and whether it has
// sent nothing yet, bytes waiting unread included (`silent(element)`). Runs on the server's thread,
// like the range it reads.
struct SlotState {
  bool proved = false;   // authenticated or joined: never closed to make room, not unproved
  bool kept = false;     // unproved, but not closed to make room (a join request that vouches)
  bool judged = false;   // a request or message of it did not prove its caller
  bool evicted = false;  // closed to make room already, its end on the way: no longer counted
  std::chrono::steady_clock::time_point acceptedAt;
};

struct SlotLimits {
  std::size_t maxConnections = 0;
  std::size_t maxUnproved = 0;
  std::chrono::steady_clock::duration newConnectionGrace{};
};

template <class Range, class View>
class ConnectionSlots {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ConnectionSlots(Range& range, View view, SlotLimits limits) : range_(range), view_(std::move(view)), limits_(limits) {}

  // The connection to close to make room; none when every unproved one is kept.
  auto nextToEvict() const {
    const auto now = std::chrono::steady_clock::now();
    const bool anySilent = std::any_of(std::begin(range_), std::end(range_), [&](const auto& element) {
      const SlotState state = view_.state(element);
      return mayMakeRoom(state) && !state.judged && view_.silent(element);
    });
    return lowestRanked(range_, [&](const auto& element) { return rank(element, now, anySilent); });
  }

  // Whether one more connection may be accepted now: a slot is free within both bounds, or a
  // connection can make room.
  bool roomForOneMore() const {
    const auto [open, unproved] = openAndUnproved();
    if (open < limits_.maxConnections && unproved < limits_.maxUnproved) return true;
    return nextToEvict() != nullptr;
  }

  // When a connection kept for its grace may make room: the earliest end of a grace still to come.
  TimePoint nextGraceEnd() const {
    const auto now = std::chrono::steady_clock::now();
    auto earliest = TimePoint::max();
    for (const auto& element : range_) {
      const SlotState state = view_.state(element);
      const auto end = state.acceptedAt + limits_.newConnectionGrace;
      if (mayMakeRoom(state) && !state.judged && end > now) earliest = std::min(earliest, end);
    }
    return earliest;
  }

  // Closes connections in eviction order while a bound is passed. `close(element)` marks the element
  // evicted and closes it.
  template <class Close>
  void makeRoom(Close close) const {
    auto [open, unproved] = openAndUnproved();
    while (unproved > limits_.maxUnproved || open > limits_.maxConnections) {
      auto* chosen = nextToEvict();
      if (chosen == nullptr) return;
      close(*chosen);
      --open;
      --unproved;
    }
  }

 private:
  static bool mayMakeRoom(const SlotState& state) { return !state.proved && !state.kept && !state.evicted; }

  template <class Element>
  std::optional<int> rank(const Element& element, TimePoint now, bool anySilent) const {
    const SlotState state = view_.state(element);
    if (!mayMakeRoom(state)) return std::nullopt;
    if (state.judged) return 1;
    if (now - state.acceptedAt < limits_.newConnectionGrace) return std::nullopt;
    if (view_.silent(element)) return 0;
    return anySilent ? std::nullopt : std::optional<int>(2);
  }

  std::pair<std::size_t, std::size_t> openAndUnproved() const {
    std::size_t open = 0;
    std::size_t unproved = 0;
    for (const auto& element : range_) {
      const SlotState state = view_.state(element);
      if (state.evicted) continue;
      ++open;
      unproved += state.proved ? 0 : 1;
    }
    return {open, unproved};
  }

  Range& range_;
  View view_;
  const SlotLimits limits_;
};

}  // namespace orvina
