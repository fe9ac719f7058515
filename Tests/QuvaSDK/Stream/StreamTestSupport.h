#pragma once

// A fake RTC manager on a polled io_context and a manual clock, for the tests of stream control.

#include "Platform/Async/ManualClock.h"
#include "Platform/Json/JsonText.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeRtcManager.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quva::testing {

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
