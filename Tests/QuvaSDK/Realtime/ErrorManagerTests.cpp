/*
 * Runs the error manager on a hand-polled io_context and looks at what a forwarded failure leads
 * to. A failure with a target reaches the installed handler together with an IsCurrent callable,
 * which the handlers here keep so that it can be asked later, after a teardown or after the
 * manager has gone. Without a handler or without a target the failure ends as a log entry.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeErrorManager.h"
#include "Support/AsyncTestSupport.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

namespace quva::testing {
namespace {

// One teardown that overtakes a failure: `target` is the scope the failure asks to end,
// `invalidated` the scope torn down before delivery, `staysCurrent` the answer IsCurrent must then
// give.
struct RevisionCase {
  const char* name;
  TerminationScope target;
  TerminationScope invalidated;
  bool staysCurrent;
};

TEST(RealtimeErrorManagerTest, TeardownsMakeEarlierFailuresOfTheirSideStale) {
  // The table holds the rule: tearing down `connection` outdates failures aimed at `connection`
  // but not those aimed at `all`, tearing down `all` outdates both, and tearing down `generation`
  // outdates neither.
  const RevisionCase cases[] = {
      {"a remote-frame failure after a close", TerminationScope::connection, TerminationScope::all, false},
      {"a remote-frame failure after a disconnect", TerminationScope::connection, TerminationScope::connection, false},
      {"a camera failure after a disconnect", TerminationScope::all, TerminationScope::connection, true},
      {"a camera failure after the local stream stopped", TerminationScope::all, TerminationScope::all, false},
      {"a connection failure after a generation teardown", TerminationScope::connection, TerminationScope::generation,
       true},
      {"a camera failure after a generation teardown", TerminationScope::all, TerminationScope::generation, true},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    const auto errors = QuvaRealtimeErrorManager::make(io.get_executor());
    std::vector<std::pair<TerminationScope, QuvaRealtimeErrorManager::IsCurrent>> delivered;
    errors->setFailureHandler([&](QuvaError, TerminationScope target,
                                  QuvaRealtimeErrorManager::IsCurrent isCurrent) -> boost::asio::awaitable<void> {
      delivered.emplace_back(target, std::move(isCurrent));
      co_return;
    });
    errors->forward(QuvaError(QuvaErrorCode::rtcError, "failed"), c.target);
    // Must stand between forward and the poll, so that the teardown comes later than the failure
    // but before the test asks IsCurrent.
    errors->invalidatePendingFailures(c.invalidated);
    orvina::testing::runUntilIdle(io);
    // An outdated failure is still delivered, once; only its IsCurrent answer differs.
    ASSERT_EQ(delivered.size(), 1u) << c.name;
    EXPECT_EQ(delivered[0].first, c.target) << c.name;
    EXPECT_EQ(delivered[0].second(), c.staysCurrent) << c.name;
    // A failure reported after the teardown is current again.
    errors->forward(QuvaError(QuvaErrorCode::rtcError, "later"), c.target);
    orvina::testing::runUntilIdle(io);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(delivered[1].second()) << c.name;
  }
}

TEST(RealtimeErrorManagerTest, WithoutHandlerOrTargetOnlyLogsInTheLoggersLanguage) {
  struct LogCase {
    QuvaEnvironment environment;
    // nullopt is a failure that has nothing to end, so even an installed handler must not be
    // called.
    std::optional<TerminationScope> target;
    bool installsHandler;
    const char* expected;
  };
  const LogCase cases[] = {
      {QuvaEnvironment::global, TerminationScope::all, false,
       "[Quva][Realtime] 实时服务错误 (Realtime Service Error)\n[Quva][Realtime] ├─ Error Code: RTC_ERROR\n"
       "[Quva][Realtime] └─ Message: engine lost"},
      {QuvaEnvironment::china, std::nullopt, true,
       "[Quva][Realtime] 实时服务错误 (Realtime Service Error)\n[Quva][Realtime] ├─ 错误码：RTC_ERROR\n"
       "[Quva][Realtime] └─ 信息：engine lost"},
  };
  for (const auto& c : cases) {
    // A fresh capture in each round keeps the first case's text out of the second case's
    // expectation.
    ScopedLogCapture logs(QuvaLoggerOption::business, c.environment);
    boost::asio::io_context io;
    const auto errors = QuvaRealtimeErrorManager::make(io.get_executor());
    int handled = 0;
    if (c.installsHandler) {
      errors->setFailureHandler([&](QuvaError, TerminationScope, QuvaRealtimeErrorManager::IsCurrent)
                                    -> boost::asio::awaitable<void> {
        ++handled;
        co_return;
      });
    }
    errors->forward(QuvaError(QuvaErrorCode::rtcError, "engine lost"), c.target);
    orvina::testing::runUntilIdle(io);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(logs.sink->texts(), std::vector<std::string>{c.expected});
  }
}

TEST(RealtimeErrorManagerTest, IsCurrentIsFalseOnceTheManagerIsGone) {
  boost::asio::io_context io;
  auto errors = QuvaRealtimeErrorManager::make(io.get_executor());
  QuvaRealtimeErrorManager::IsCurrent kept;
  errors->setFailureHandler([&](QuvaError, TerminationScope, QuvaRealtimeErrorManager::IsCurrent isCurrent)
                                -> boost::asio::awaitable<void> {
    kept = std::move(isCurrent);
    co_return;
  });
  errors->forward(QuvaError(QuvaErrorCode::rtcError, "failed"), TerminationScope::connection);
  orvina::testing::runUntilIdle(io);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept());
  // Drops the owner while `kept` lives on. A callable that itself kept the manager alive would
  // still answer true below.
  errors.reset();
  EXPECT_FALSE(kept());
}

}  // namespace
}  // namespace quva::testing
