#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/Cancellation.h"
#include "Platform/Async/HandlerSlot.h"
#include "Platform/Async/IoContextThread.h"
#include "Platform/Async/ManualClock.h"
#include "Platform/Async/OneShot.h"
#include "Platform/Async/SlotPostingExecutor.h"
#include "Platform/Async/Task.h"
#include "Platform/Async/Timeout.h"
#include "Support/AsyncTestSupport.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvina::platform {
namespace {

using namespace std::chrono_literals;
using orvina::testing::runUntilIdle;
using orvina::testing::start;

TEST(CancellationTokenTest, IsStickyAndRunsEachHandlerOnce) {
  CancellationToken token;
  int calls = 0;
  auto registration = token.onCancel([&] { ++calls; });
  EXPECT_FALSE(token.isCancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(calls, 1);
}

TEST(CancellationTokenTest, HandlerRegisteredAfterCancellationRunsAtOnce) {
  CancellationToken token;
  token.cancel();
  bool ran = false;
  auto registration = token.onCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CancellationTokenTest, RemovedRegistrationNeverRuns) {
  CancellationToken token;
  bool ran = false;
  {
    auto registration = token.onCancel([&] { ran = true; });
  }
  token.cancel();
  EXPECT_FALSE(ran);
}

TEST(CancellationTokenTest, RemovingRegistrationWaitsForRunningHandler) {
  CancellationToken token;
  std::atomic<bool> entered = false;
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  auto registration = token.onCancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] { release = true; });
  registration.reset();
  EXPECT_TRUE(finished);  // reset() returned only after the handler did
  canceller.join();
  releaser.join();
}

TEST(OneShotTest, WaiterResumesByPostNotInline) {
  boost::asio::io_context io;
  OneShot<int> shot;
  auto outcome = start(io, shot.wait());
  runUntilIdle(io);
  EXPECT_FALSE(outcome->done);

  EXPECT_TRUE(shot.set(7));
  EXPECT_FALSE(outcome->done);  // set() did not resume the waiter inline
  EXPECT_FALSE(shot.set(8));    // the first value wins
  runUntilIdle(io);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value, 7);
}

TEST(OneShotTest, ValueSetOnAnotherThreadReachesWaiter) {
  boost::asio::io_context io;
  OneShot<std::string> shot;
  auto outcome = start(io, shot.wait());
  runUntilIdle(io);
  std::thread([&] { shot.set("from worker"); }).join();
  runUntilIdle(io);
  EXPECT_EQ(outcome->value, "from worker");
}

TEST(OneShotTest, FailureIsRethrownToEveryWaiter) {
  boost::asio::io_context io;
  OneShot<int> shot;
  auto first = start(io, shot.wait());
  auto second = start(io, shot.wait());
  runUntilIdle(io);
  shot.fail(std::make_exception_ptr(std::runtime_error("broken")));
  runUntilIdle(io);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_THROW(first->rethrow(), std::runtime_error);
  EXPECT_THROW(second->rethrow(), std::runtime_error);
}

TEST(OneShotTest, CancelledWaiterLeavesAndEndsWithCancellation) {
  boost::asio::io_context io;
  OneShot<int> shot;
  boost::asio::cancellation_signal signal;
  bool cancelled = false;
  boost::asio::co_spawn(io, shot.wait(),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                          cancelled = isCancellation(e);
                        }));
  runUntilIdle(io);
  signal.emit(boost::asio::cancellation_type::terminal);
  runUntilIdle(io);
  EXPECT_TRUE(cancelled);
  shot.set(1);  // nobody left to resume
  runUntilIdle(io);
}

TEST(LatchTest, ReleasesWaitersWhenCountReachesZero) {
  boost::asio::io_context io;
  Latch latch(2);
  auto outcome = start(io, latch.wait());
  latch.countDown();
  runUntilIdle(io);
  EXPECT_FALSE(outcome->done);
  latch.countDown();
  runUntilIdle(io);
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(latch.count(), 0u);
}

TEST(ManualClockTest, SleepEndsOnlyWhenTimeIsAdvancedPastDeadline) {
  boost::asio::io_context io;
  ManualClock clock;
  const auto startTime = clock.now();
  auto outcome = start(io, clock.sleepFor(100ms));
  runUntilIdle(io);
  clock.advance(99ms);
  runUntilIdle(io);
  EXPECT_FALSE(outcome->done);
  clock.advance(1ms);
  EXPECT_FALSE(outcome->done);  // resumed by a post, on the next poll
  runUntilIdle(io);
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(clock.now() - startTime, 100ms);
  EXPECT_EQ(clock.wallMilliseconds(), 1767225600000 + 100);
}

TEST(ManualClockTest, ZeroSleepCompletesWithoutAdvancing) {
  boost::asio::io_context io;
  ManualClock clock;
  auto outcome = start(io, clock.sleepFor(0ms));
  runUntilIdle(io);
  EXPECT_TRUE(outcome->done);
}

asio::awaitable<int> sleepThenReturn(Sleeper& sleeper, Clock::Duration d, int value, int* steps) {
  ++*steps;
  co_await sleeper.sleepFor(d);
  ++*steps;
  co_return value;
}

TEST(TaskTest, JoinReturnsTheValue) {
  boost::asio::io_context io;
  ManualClock clock;
  int steps = 0;
  auto task = Task<int>::spawn(io.get_executor(), sleepThenReturn(clock, 10ms, 42, &steps));
  auto joined = start(io, task.join());
  runUntilIdle(io);
  EXPECT_FALSE(task.done());
  clock.advance(10ms);
  runUntilIdle(io);
  EXPECT_TRUE(task.done());
  EXPECT_EQ(joined->value, 42);
  EXPECT_EQ(steps, 2);
}

TEST(TaskTest, CancelBeforeStartNeverRunsTheBody) {
  boost::asio::io_context io;
  ManualClock clock;
  int steps = 0;
  auto task = Task<int>::spawn(io.get_executor(), sleepThenReturn(clock, 10ms, 1, &steps));
  task.cancel();
  auto joined = start(io, task.join());
  runUntilIdle(io);
  EXPECT_EQ(steps, 0);
  ASSERT_TRUE(joined->done);
  EXPECT_TRUE(isCancellation(joined->error));
}

TEST(TaskTest, CancelDuringWaitEndsTheAwaitedOperation) {
  boost::asio::io_context io;
  ManualClock clock;
  int steps = 0;
  auto task = Task<int>::spawn(io.get_executor(), sleepThenReturn(clock, 10s, 1, &steps));
  runUntilIdle(io);
  EXPECT_EQ(steps, 1);
  task.cancel();
  auto joined = start(io, task.join());
  runUntilIdle(io);
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(isCancellation(joined->error));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(TaskTest, CancelFromAnotherThreadOnStrand) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  ManualClock clock;
  int steps = 0;
  auto task = Task<int>::spawn(strand, sleepThenReturn(clock, 10s, 1, &steps));
  runUntilIdle(io);
  std::thread([&] { task.cancel(); }).join();
  runUntilIdle(io);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(task.isCancelled());
}

// A handle let go just as its coroutine ends, on an executor that never runs work inline: Asio
// forwards the cancellation with one more hop, which must not outlive what it points into.
TEST(TaskTest, AHandleLetGoAsItsCoroutineEndsLeavesNothingDangling) {
  boost::asio::io_context io;
  const auto never = boost::asio::require(io.get_executor(), boost::asio::execution::blocking.never);
  int ended = 0;
  for (int round = 0; round < 9; ++round) {
    {
      auto task = Task<void>::spawn(never, [](int hops, int* count) -> asio::awaitable<void> {
        for (int hop = 0; hop < hops; ++hop) co_await asio::post(asio::use_awaitable);
        ++*count;
      }(1 + round % 3, &ended));
      io.restart();
      for (int step = 0; step < round / 3; ++step) io.poll_one();
    }
    io.restart();
    runUntilIdle(io);
  }
  EXPECT_GT(ended, 0);
}

// A body that checks where it runs, then gives a value or fails.
asio::awaitable<int> bodyOn(Strand expected, bool fails, int* ranOnItsStrand) {
  co_await asio::post(asio::use_awaitable);
  if (expected.running_in_this_thread()) ++*ranOnItsStrand;
  if (fails) throw std::runtime_error("body failed");
  co_return 5;
}

asio::awaitable<int> awaitBodyFrom(Strand own, Strand other, bool fails, int* ranOnItsStrand, bool* backOnOwn) {
  auto hop = awaitOn(other, bodyOn(other, fails, ranOnItsStrand));
  try {
    const int value = co_await std::move(hop);
    *backOnOwn = own.running_in_this_thread();
    co_return value;
  } catch (...) {
    *backOnOwn = own.running_in_this_thread();
    throw;
  }
}

TEST(AwaitOnTest, TheBodyRunsOnItsExecutorAndItsEndComesBackToTheAwaitingOne) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    boost::asio::io_context io;
    const Strand own = boost::asio::make_strand(io);
    const Strand other = boost::asio::make_strand(io);
    int ranOnItsStrand = 0;
    bool backOnOwn = false;
    auto task = Task<int>::spawn(own, awaitBodyFrom(own, other, fails, &ranOnItsStrand, &backOnOwn));
    auto joined = start(io, task.join());
    runUntilIdle(io);
    ASSERT_TRUE(joined->done);
    EXPECT_EQ(ranOnItsStrand, 1);
    EXPECT_TRUE(backOnOwn);
    if (fails) {
      EXPECT_THROW(joined->rethrow(), std::runtime_error);
    } else {
      EXPECT_EQ(joined->value, 5);
    }
  }
}

// Sleeps; once cancelled, takes one more step on its executor before it ends with the error.
asio::awaitable<void> sleepThenCleanUp(Sleeper& sleeper, std::vector<std::string>* steps) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await sleeper.sleepFor(10s);
  } catch (...) {
    steps->push_back("body cancelled");
  }
  co_await asio::post(asio::use_awaitable);
  steps->push_back("body ended");
  throwCancelled();
}

asio::awaitable<void> awaitSleepOn(Strand other, Sleeper& sleeper, std::vector<std::string>* steps) {
  auto hop = awaitOn(other, sleepThenCleanUp(sleeper, steps));
  try {
    co_await std::move(hop);
  } catch (...) {
    steps->push_back("awaiting side resumed");
    throw;
  }
}

TEST(AwaitOnTest, CancellingTheAwaitingSideEndsTheBodysWaitAndWaitsForItsEnd) {
  boost::asio::io_context io;
  ManualClock clock;
  std::vector<std::string> steps;
  auto task = Task<void>::spawn(io.get_executor(), awaitSleepOn(boost::asio::make_strand(io), clock, &steps));
  runUntilIdle(io);
  EXPECT_EQ(clock.sleeperCount(), 1u);
  task.cancel();
  auto joined = start(io, task.join());
  runUntilIdle(io);
  EXPECT_EQ(steps, (std::vector<std::string>{"body cancelled", "body ended", "awaiting side resumed"}));
  EXPECT_TRUE(isCancellation(joined->error));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

// The hop's body, on the strand of the other thread: it cancels the task that awaits it as its
// last step and holds that thread up behind `gate`, so that whatever the cancellation queues on the
// strand runs only after the awaiting task has ended.
asio::awaitable<int> cancelOwnerAtTheEnd(Task<int>* owner, Executor other, std::shared_future<void> gate) {
  co_await asio::post(asio::use_awaitable);
  owner->cancel();
  asio::post(other, [gate] { gate.wait(); });
  co_return 7;
}

asio::awaitable<int> awaitHop(Strand strand, Task<int>* owner, Executor other, std::shared_future<void> gate) {
  auto hop = awaitOn(strand, cancelOwnerAtTheEnd(owner, std::move(other), std::move(gate)));
  co_return co_await std::move(hop);
}

// A task that awaits a hop onto a strand of another thread is cancelled as the hop's body ends: the
// body's value comes back after the cancellation, which goes on to the strand but runs there only
// once the task has ended and its memory is gone. Nothing the strand runs then may point into it.
TEST(AwaitOnTest, ACancellationThatReachesTheStrandAfterTheTaskEndedTouchesNothingFreed) {
  IoContextThread other;
  for (int round = 0; round < 100; ++round) {
    boost::asio::io_context io;
    const Strand strand = boost::asio::make_strand(other.executor());
    std::promise<void> opened;
    const std::shared_future<void> gate = opened.get_future().share();
    Task<int> task;
    task = Task<int>::spawn(io.get_executor(), awaitHop(strand, &task, other.executor(), gate));
    auto joined = start(io, task.join());
    io.run();
    ASSERT_TRUE(joined->done);
    // The value of the body arrived; the cancellation that came first may or may not have ended it.
    EXPECT_TRUE(joined->value == 7 || isCancellation(joined->error));
    task = Task<int>();
    opened.set_value();
    std::promise<void> drained;
    boost::asio::post(strand, [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
}

// Waits on a timer of its own executor, far longer than any test runs.
asio::awaitable<void> waitForAnHour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> awaitAnHourOn(Executor other) { co_await awaitOn(other, waitForAnHour()); }

// The body's context is destroyed with the body still waiting in it, and the awaiting side, on a
// context of its own, is cancelled before it has unwound: that cancellation is not sent to the
// context that is gone.
TEST(AwaitOnTest, ACancellationAfterTheBodysContextIsGoneIsNotSentThere) {
  boost::asio::io_context own;
  auto other = std::make_unique<boost::asio::io_context>();
  boost::asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(own, awaitAnHourOn(other->get_executor()),
                 asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
  runUntilIdle(own);
  runUntilIdle(*other);
  // Queued first, so that it runs before the awaiting side unwinds.
  asio::post(own, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  other.reset();
  runUntilIdle(own);
  EXPECT_FALSE(ended) << "the awaiting side unwinds without a completion, as the body did";
}

TEST(TaskTest, ErrorReachesJoiner) {
  boost::asio::io_context io;
  auto task = Task<void>::spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("failed");
    co_return;
  }());
  auto joined = start(io, task.join());
  runUntilIdle(io);
  EXPECT_THROW(joined->rethrow(), std::runtime_error);
}

TEST(TaskTest, DestroyingTheHandleCancelsTheCoroutine) {
  boost::asio::io_context io;
  ManualClock clock;
  int steps = 0;
  {
    auto task = Task<int>::spawn(io.get_executor(), sleepThenReturn(clock, 10s, 1, &steps));
    runUntilIdle(io);
  }
  runUntilIdle(io);
  EXPECT_EQ(clock.sleeperCount(), 0u);
  clock.advance(10s);
  runUntilIdle(io);
  EXPECT_EQ(steps, 1);
}

// The frame owns `held`: its use count tells whether the coroutine frame is gone.
asio::awaitable<void> holdThenSleep([[maybe_unused]] std::shared_ptr<int> held, Sleeper& sleeper, int* steps) {
  ++*steps;
  co_await sleeper.sleepFor(10s);
  ++*steps;
}

// Tasks spawned from outside their executor and let go before that executor first runs them: each
// coroutine must still end cleanly once the executor is polled, its frame freed and its body never
// run, whether the handle is destroyed, cancelled first or overwritten. Several go in one poll
// because Asio keeps the last two freed blocks of a kind per thread for reuse: only a block freed
// past that cache reaches the allocator, where the address sanitizer sees a later touch of it.
TEST(TaskTest, HandlesLetGoBeforeTheExecutorFirstRunsThem) {
  enum class LetGo { Destroy, CancelThenDestroy, Overwrite };
  constexpr int kTasks = 4;
  for (const bool onStrand : {false, true}) {
    for (const LetGo letGo : {LetGo::Destroy, LetGo::CancelThenDestroy, LetGo::Overwrite}) {
      SCOPED_TRACE(::testing::Message() << "strand " << onStrand << " case " << static_cast<int>(letGo));
      boost::asio::io_context io;
      const Executor executor = onStrand ? Executor(boost::asio::make_strand(io)) : Executor(io.get_executor());
      ManualClock clock;
      auto held = std::make_shared<int>(0);
      int steps = 0;
      for (int i = 0; i < kTasks; ++i) {
        auto task = Task<>::spawn(executor, holdThenSleep(held, clock, &steps));
        if (letGo == LetGo::CancelThenDestroy) task.cancel();
        if (letGo == LetGo::Overwrite) task = Task<>();
      }
      runUntilIdle(io);
      EXPECT_EQ(steps, 0);
      EXPECT_EQ(held.use_count(), 1);
      EXPECT_EQ(clock.sleeperCount(), 0u);
      EXPECT_TRUE(io.stopped());
    }
  }
}

// The same once the bodies run and wait in a cancellable operation: the handles go before their
// cancellation reaches the executor.
TEST(TaskTest, HandlesLetGoWhileTheBodiesWaitEndThemCleanly) {
  constexpr int kTasks = 4;
  for (const bool onStrand : {false, true}) {
    SCOPED_TRACE(onStrand);
    boost::asio::io_context io;
    const Executor executor = onStrand ? Executor(boost::asio::make_strand(io)) : Executor(io.get_executor());
    ManualClock clock;
    auto held = std::make_shared<int>(0);
    int steps = 0;
    {
      std::vector<Task<>> tasks;
      for (int i = 0; i < kTasks; ++i) tasks.push_back(Task<>::spawn(executor, holdThenSleep(held, clock, &steps)));
      runUntilIdle(io);
      EXPECT_EQ(clock.sleeperCount(), std::size_t{kTasks});
    }
    runUntilIdle(io);
    EXPECT_EQ(steps, kTasks);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_TRUE(io.stopped());
  }
}

TEST(TimeoutTest, OperationFinishingFirstGivesItsValue) {
  boost::asio::io_context io;
  ManualClock clock;
  int steps = 0;
  auto outcome = start(io, withTimeout(clock, 50ms, sleepThenReturn(clock, 10ms, 5, &steps)));
  runUntilIdle(io);
  clock.advance(10ms);
  runUntilIdle(io);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value, std::optional<int>(5));
  EXPECT_EQ(clock.sleeperCount(), 0u);  // the losing sleep was cancelled
}

TEST(TimeoutTest, TimeRunningOutCancelsTheOperation) {
  boost::asio::io_context io;
  ManualClock clock;
  OneShot<int> never;
  auto outcome = start(io, withTimeout(clock, 50ms, never.wait()));
  runUntilIdle(io);
  clock.advance(49ms);
  runUntilIdle(io);
  EXPECT_FALSE(outcome->done);
  clock.advance(1ms);
  runUntilIdle(io);
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value.has_value());
  EXPECT_EQ(*outcome->value, std::nullopt);
}

asio::awaitable<int> sleepThenFail(Sleeper& sleeper, Clock::Duration d) {
  co_await sleeper.sleepFor(d);
  throw std::runtime_error("operation failed");
}

TEST(TimeoutTest, OperationFailingBeforeTheLimitRethrowsAtOnce) {
  boost::asio::io_context io;
  ManualClock clock;
  auto outcome = start(io, withTimeout(clock, 50ms, sleepThenFail(clock, 10ms)));
  runUntilIdle(io);
  clock.advance(10ms);
  runUntilIdle(io);
  ASSERT_TRUE(outcome->done);
  EXPECT_THROW(outcome->rethrow(), std::runtime_error);
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(TimeoutTest, CancelledCallerEndsWithTheCancellationError) {
  boost::asio::io_context io;
  ManualClock clock;
  OneShot<int> never;
  auto task = Task<std::optional<int>>::spawn(io.get_executor(), withTimeout(clock, 50ms, never.wait()));
  auto joined = start(io, task.join());
  runUntilIdle(io);
  task.cancel();
  runUntilIdle(io);
  ASSERT_TRUE(joined->done);
  EXPECT_TRUE(isCancellation(joined->error));
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(HandlerSlotTest, ReusesItsBlockForOneHandlerAtATime) {
  HandlerSlot slot;
  HandlerSlotAllocator<std::uint64_t> allocator(slot);
  auto* first = allocator.allocate(4);
  auto* second = allocator.allocate(4);  // the block is taken: ordinary memory
  EXPECT_NE(first, second);
  allocator.deallocate(second, 4);
  allocator.deallocate(first, 4);
  EXPECT_EQ(allocator.allocate(4), first) << "given back, the block serves the next handler";
  auto* large = allocator.allocate(HandlerSlot::kSize);  // never fits
  EXPECT_NE(large, first);
  allocator.deallocate(large, HandlerSlot::kSize);
  allocator.deallocate(first, 4);
}

// A hop posted through an io_context in the slot's memory: the executor gives the block back before
// the handler runs, so the handler may post the next hop into it.
TEST(HandlerSlotTest, CarriesPostsOfAnIoContextOneAfterAnother) {
  asio::io_context io;
  HandlerSlot slot;
  const auto executor = asio::require(io.get_executor(), asio::execution::blocking.never,
                                      asio::execution::allocator(HandlerSlotAllocator<void>(slot)));
  HandlerSlotAllocator<char> probe(slot);
  char* const block = probe.allocate(1);
  probe.deallocate(block, 1);
  int hops = 0;
  std::function<void()> hop = [&] {
    char* const free = probe.allocate(1);
    EXPECT_EQ(free, block) << "the block is back while its handler runs";
    probe.deallocate(free, 1);
    if (++hops < 3) executor.execute(hop);
  };
  executor.execute(hop);
  io.run();
  EXPECT_EQ(hops, 3);
}

// The concrete strand is the type-erased one, not a second strand: entered through either, handlers
// run one at a time and in the order they came, each inside both. An executor that is not an
// io_context's has no concrete form.
TEST(SlotPostingExecutorTest, AConcreteStrandIsTheSameStrand) {
  asio::io_context io;
  std::optional<IoContextStrand> concrete;
  const Strand strand = makeStrand(io.get_executor(), concrete);
  ASSERT_TRUE(concrete.has_value());
  HandlerSlot slot;
  const auto entry = asio::require(*concrete, asio::execution::allocator(HandlerSlotAllocator<void>(slot)));
  std::vector<int> order;
  const auto record = [&](int step) {
    EXPECT_TRUE(strand.running_in_this_thread());
    EXPECT_TRUE(concrete->running_in_this_thread());
    order.push_back(step);
  };
  asio::post(strand, [&] { record(1); });
  entry.execute([&] { record(2); });
  asio::post(strand, [&] { record(3); });
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  std::optional<IoContextStrand> none;
  makeStrand(Executor(asio::make_strand(io)), none);
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(slotPostingExecutor(Executor(asio::make_strand(io)), slot).has_value());
}

// Posted from inside a handler, the function runs after that handler has returned, never inline.
TEST(SlotPostingExecutorTest, PostsRunAfterThePostingHandler) {
  asio::io_context io;
  HandlerSlot slot;
  const auto executor = slotPostingExecutor(io.get_executor(), slot);
  ASSERT_TRUE(executor.has_value());
  std::vector<int> order;
  executor->execute([&] {
    executor->execute([&] { order.push_back(2); });
    order.push_back(1);
  });
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace orvina::platform
