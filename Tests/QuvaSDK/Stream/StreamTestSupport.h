#pragma once

// A fake RTC manager on a polled io_context and a manual clock, for the tests of stream control.

#include "Platform/Async/ManualClock.h"
#include "Platform/Json/JsonText.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quva::testing {

// Checks that a finished coroutine failed with exactly this QuvaError code and message.
template <class T>
void expectError(const orvina::testing::Outcome<T>& outcome, QuvaErrorCode code, std::string_view message) {
  ASSERT_TRUE(outcome.done);
  try {
    outcome.rethrow();
    ADD_FAILURE() << "expected " << message;
  } catch (const QuvaError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
  }
}

// A 640x360 stream at 24 fps without bitrates.
inline RealtimeVideoFormat format640x360() {
  RealtimeVideoFormat format;
  format.width = 640;
  format.height = 360;
  format.fps = 24;
  return format;
}

class StreamFixture : public ::testing::Test {
 protected:
  void TearDown() override { orvina::testing::runUntilIdle(io_); }

  void poll() { orvina::testing::runUntilIdle(io_); }
  void advance(orvina::platform::Clock::Duration duration) {
    clock_.advance(duration);
    poll();
  }
  // Initialises the fake and joins its room directly (without a controller).
  void joinFake() {
    orvina::testing::start(io_, rtc_->initialize());
    orvina::testing::start(io_, rtc_->joinRoom({"room-1", "user-1", "token"}));
    poll();
    rtc_->clearCalls();
  }
  // The "event" member of every message handed to the RTC manager, in order.
  std::vector<std::string> enqueuedEvents() const {
    std::vector<std::string> events;
    for (const auto& message : rtc_->enqueuedMessages()) {
      const auto json = orvina::json::parse(message.text);
      events.push_back(json ? orvina::json::stringMember(*json, "event").value_or("?") : "?");
    }
    return events;
  }

  std::size_t countEvents(std::string_view event) const {
    const auto events = enqueuedEvents();
    return std::size_t(std::count(events.begin(), events.end(), event));
  }

  boost::asio::io_context io_;
  orvina::platform::ManualClock clock_;
  std::shared_ptr<FakeRtcManager> rtc_ = std::make_shared<FakeRtcManager>(io_.get_executor(), clock_, clock_);
};

}  // namespace quva::testing
