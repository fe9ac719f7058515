#pragma once

// What the tests against the service emulator share: polling the io_contexts a test drives by hand,
// awaiting a coroutine on one of them within a bound, and the emulator's control endpoints (the
// bot's event record, the failure switches) as requests for the test's own HTTP transport.

#include "Support/AsyncTestSupport.h"

#include "Platform/Http/HttpTransport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvina::testing {

// Polls every context in turn until none of them has a ready handler left: a handler of one may
// make work ready on another.
template <class... More>
void pollUntilIdle(boost::asio::io_context& first, More&... more) {
  while ((runUntilIdle(first) + ... + runUntilIdle(more)) > 0) {
  }
}

// Runs `io` until `ready` holds, blocking on it between handlers (work that completes on other
// threads, such as real transfers, wakes it; nothing sleeps); false once `limit` has passed.
inline bool pollUntil(boost::asio::io_context& io, const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts `operation` on `io` and waits for it with `wait`, the fixture's bounded poll (called with
// the condition "the operation is done"); returns its value or rethrows its error. An operation
// that did not finish within the wait fails the test and throws.
template <class T, class Wait>
T awaitOutcome(boost::asio::io_context& io, boost::asio::awaitable<T> operation, Wait&& wait) {
  const auto outcome = start(io, std::move(operation));
  const bool finished = std::forward<Wait>(wait)([&] { return outcome->done; });
  EXPECT_TRUE(finished) << "the operation did not finish";
  if (!finished) throw std::runtime_error("the operation did not finish");
  outcome->rethrow();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// Lets a test that polls in a loop feed a camera at a frame rate of real time, for the peers that
// run on the machine's clock: due() holds at most once a period, the first time at once.
class FramePacer {
 public:
  explicit FramePacer(std::chrono::milliseconds period = std::chrono::milliseconds(33)) : period_(period) {}

  bool due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < period_) return false;
    last_ = now;
    return true;
  }

 private:
  const std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point last_{};
};

// The names of the room events in a bot's record (the body of "/emulator/sessions/<id>/events"),
// in the order the bot received them, without its heartbeats. An event the emulator found outside
// the event schema fails the test.
inline std::vector<std::string> botEventNames(const std::string& recordBody) {
  std::vector<std::string> names;
  const auto record = nlohmann::json::parse(recordBody);
  for (const auto& entry : record.at("entries")) {
    EXPECT_FALSE(entry.contains("violation")) << entry.dump();
    if (entry.at("kind") == "event" && entry.at("event") != "heartbeat") names.push_back(entry.at("event"));
  }
  return names;
}

// Reads the event record of the bot of session `sessionID` from the emulator at `origin`.
inline platform::HttpRequest botEventsRequest(const std::string& origin, const std::string& sessionID) {
  return {"GET", origin + "/emulator/sessions/" + sessionID + "/events", {}, {}};
}

// Turns the emulator's failure switch `name` on or off; the emulator answers 204.
inline platform::HttpRequest switchRequest(const std::string& origin, const std::string& name, bool on) {
  return {"PUT", origin + "/emulator/switches/" + name, {}, on ? "on" : "off"};
}

}  // namespace orvina::testing
