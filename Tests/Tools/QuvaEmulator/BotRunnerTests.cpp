// The bot runner with starters that make no bot: what is checked is where and when they run.

#include "QuvaEmulator/BotRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace orvina::emulator {
namespace {

using namespace std::chrono_literals;

class BotRunnerTest : public ::testing::Test {
 protected:
  // A starter that waits until the test releases it (at most 30 s, so that a runner that calls it
  // on the caller's thread fails the test instead of hanging it).
  BotRunner::Starter held(std::string name) {
    return [this, name] {
      entered_.set_value();
      const bool released = release_.wait_for(30s) == std::future_status::ready;
      record(name + (released ? " after release" : " never released"));
      return std::shared_ptr<GenerationBot>();
    };
  }
  BotRunner::Starter quick(std::string name) {
    return [this, name] {
      record(name);
      return std::shared_ptr<GenerationBot>();
    };
  }
  void record(std::string entry) {
    std::lock_guard guard(lock_);
    order_.push_back(std::move(entry));
  }
  std::vector<std::string> order() {
    std::lock_guard guard(lock_);
    return order_;
  }

  std::promise<void> entered_;  // set by the held starter once it runs
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
  std::mutex lock_;
  std::vector<std::string> order_;
  BotRunner runner;  // last: shut down before what its starters use
};

TEST_F(BotRunnerTest, StartsRunOffTheCallersThreadInTheOrderAsked) {
  ASSERT_TRUE(runner.start("s1", held("s1")));
  ASSERT_TRUE(runner.start("s2", quick("s2")));
  runner.end("s1");
  releaser_.set_value();  // reached only because start() left the slow starter to the runner
  EXPECT_EQ(runner.bot("s2"), nullptr);  // waits for everything asked before
  EXPECT_EQ(order(), (std::vector<std::string>{"s1 after release", "s2"}));
}

TEST_F(BotRunnerTest, RefusesStartsBeyondItsBoundAndAfterShutDown) {
  ASSERT_TRUE(runner.start("running", held("running")));
  entered_.get_future().wait();  // the runner is busy with it: the queue is empty
  for (std::size_t i = 0; i < BotRunner::kMaximumQueued; ++i) {
    ASSERT_TRUE(runner.start("queued", quick("queued"))) << i;
  }
  EXPECT_FALSE(runner.start("refused", quick("refused")));
  releaser_.set_value();
  runner.shutDown();
  EXPECT_EQ(order().size(), BotRunner::kMaximumQueued + 1);
  EXPECT_FALSE(runner.start("late", quick("late")));
  EXPECT_EQ(runner.bot("late"), nullptr);
}

// A machine out of threads makes the bot's engine throw: that session learns it has no bot, and the
// runner goes on with the next.
TEST_F(BotRunnerTest, AStarterThatThrowsCostsOnlyItsSession) {
  std::promise<bool> failed;
  std::promise<bool> next;
  ASSERT_TRUE(runner.start(
      "s1", []() -> std::shared_ptr<GenerationBot> {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
      },
      [&](bool started) { failed.set_value(started); }));
  ASSERT_TRUE(runner.start("s2", quick("s2"), [&](bool started) { next.set_value(started); }));
  EXPECT_FALSE(failed.get_future().get());
  EXPECT_FALSE(next.get_future().get()) << "a starter that makes no bot";
  EXPECT_EQ(order(), (std::vector<std::string>{"s2"}));
}

}  // namespace
}  // namespace orvina::emulator
