#include "RelayPlatform/PipeWire/MuteConfirmation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orvina::relay::pipewire {
namespace {

struct Outcome {
  // "confirmed" or "timed out" (silence did not begin in time, or a look was not answered by its
  // lookUntil(): both fail the mute with -ETIMEDOUT)
  std::string verdict;
  std::int64_t at = 0;
};

// A mute confirmed as PipeWireTap does it, on a daemon that answers every look after `lookTakes` ms,
// with the streams silent from `silentAt` on (a graph change, which wakes the waiter).
Outcome confirm(std::int64_t silentAt, std::int64_t lookTakes) {
  MuteConfirmation confirmation(0, MuteConfirmation::Limits{});
  constexpr std::int64_t moveGraceEnds = 1000;
  std::int64_t now = 0;
  for (int looks = 0; looks < 100; ++looks) {
    if (now + lookTakes > confirmation.lookUntil()) return {"timed out", confirmation.lookUntil()};
    now += lookTakes;
    switch (confirmation.observe(now >= silentAt, now)) {
      case MuteConfirmation::Verdict::confirmed:
        return {"confirmed", now};
      case MuteConfirmation::Verdict::timedOut:
        return {"timed out", now};
      case MuteConfirmation::Verdict::waiting:
        break;
    }
    std::int64_t wake = confirmation.wakeAt(now, moveGraceEnds);
    if (silentAt > now) wake = std::min(wake, silentAt);
    now = std::max(now, wake);
  }
  return {"endless", now};
}

TEST(MuteConfirmationTest, SilenceThatBeginsWithinTheBoundIsConfirmedAfterItsWindow) {
  struct Case {
    const char* name;
    std::int64_t silentAt;
    std::int64_t lookTakes;
    Outcome expected;
  };
  const Case cases[] = {
      {"at_once", 0, 5, {"confirmed", 210}},
      {"moved_after_a_while", 300, 5, {"confirmed", 510}},
      // Silence seen late in the bound still gets its window and the look that ends it.
      {"late_in_the_bound", 1850, 20, {"confirmed", 2090}},
      {"just_before_the_bound", 1970, 20, {"confirmed", 2210}},
      {"a_slow_daemon_late_in_the_bound", 1500, 300, {"confirmed", 2300}},
      {"never", 1'000'000, 5, {"timed out", 2000}},
      {"after_the_bound", 2100, 5, {"timed out", 2000}},
      {"a_frozen_daemon", 0, 1'000'000, {"timed out", 2000}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = confirm(c.silentAt, c.lookTakes);
    EXPECT_EQ(outcome.verdict, c.expected.verdict) << c.name;
    EXPECT_EQ(outcome.at, c.expected.at) << c.name;
  }
}

}  // namespace
}  // namespace orvina::relay::pipewire
