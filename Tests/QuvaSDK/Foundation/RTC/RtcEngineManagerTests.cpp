/*
 * Tests the manager that lends one engine at a time through leases. Waiters are served in the
 * order they came; a release destroys the lent engine and creates a new one for the next waiter,
 * moving on if that creation fails. The factory and destroy callables count their calls, so tests
 * follow engine lifetimes by these counters. Each acquire is a task of its own that can be
 * cancelled separately.
 */
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"

#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/RTC/RtcAdapterTestSupport.h"
#include "Support/QuvaErrorExpectations.h"

namespace quva {
namespace {

using orvina::platform::Task;
using orvina::testing::Outcome;
using quva::testing::expectQuvaError;
using quva::testing::FakeRtcEngine;
using Lease = std::shared_ptr<const RtcEngineLease>;

class RtcEngineManagerTest : public quva::testing::RtcAdapterFixture {
 protected:
  // The factory returns null while refusals_ is above zero and uses up one refusal each time.
  // Refused calls count in factoryCalls_ too.
  std::shared_ptr<RtcEngineManager> makeManager(std::string appID) {
    return std::make_shared<RtcEngineManager>(
        std::move(appID),
        [this](const std::string&) -> std::shared_ptr<RtcPlatform> {
          ++factoryCalls_;
          if (refusals_ > 0) {
            --refusals_;
            return nullptr;
          }
          return std::make_shared<AgoraRtcPlatform>(std::make_shared<FakeRtcEngine>(io_.get_executor()),
                                                    RtcCameraEventSink::create(io_.get_executor()), runtime());
        },
        [this] { ++destroyed_; });
  }

  // Keeps the task next to its outcome: cancelling needs the first, checking the result the
  // second.
  struct Acquirer {
    Task<Lease> task;
    std::shared_ptr<Outcome<Lease>> outcome;
  };

  // Polls before returning, so by then a free manager has lent its lease; otherwise the waiter is
  // parked behind those that came earlier.
  Acquirer acquire() {
    Acquirer acquirer{Task<Lease>::spawn(io_.get_executor(), manager_->acquire()), nullptr};
    acquirer.outcome = orvina::testing::start(io_, acquirer.task.join());
    poll();
    return acquirer;
  }

  // Meant for a finished acquirer. rethrow() comes before the value is read, so a failed acquire
  // throws its own error here.
  static Lease leaseOf(const Acquirer& acquirer) {
    EXPECT_TRUE(acquirer.outcome->done);
    acquirer.outcome->rethrow();
    return *acquirer.outcome->value;
  }

  static bool cancelled(const Acquirer& acquirer) {
    return acquirer.outcome->done && orvina::platform::isCancellation(acquirer.outcome->error);
  }

  int factoryCalls_ = 0;
  int refusals_ = 0;
  int destroyed_ = 0;
  std::shared_ptr<RtcEngineManager> manager_ = makeManager("app");
};

TEST_F(RtcEngineManagerTest, LendsOneLeaseAtATimeAndAFreshEngineToTheNextWaiter) {
  const auto first = acquire();
  const auto second = acquire();
  const auto firstLease = leaseOf(first);
  EXPECT_FALSE(second.outcome->done);

  manager_->release(firstLease);
  poll();
  // The hand-over needed no further call: this one release destroyed the old engine and served the
  // parked waiter.
  EXPECT_EQ(destroyed_, 1);
  const auto secondLease = leaseOf(second);
  EXPECT_NE(secondLease->id, firstLease->id);
  EXPECT_NE(secondLease->engine, firstLease->engine);

  manager_->release(firstLease);  // stale: ignored
  EXPECT_EQ(destroyed_, 1);
  manager_->release(secondLease);
  manager_->release(secondLease);  // no active lease: the engine is not destroyed twice
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(RtcEngineManagerTest, AFailedCreationFailsOnlyThatWaiterAndServesTheNextAtOnce) {
  const auto holder = acquire();
  const auto second = acquire();
  const auto third = acquire();
  auto fourth = acquire();
  // The second waiter meets the single refusal and fails. The same release goes on to the third,
  // whose lease then keeps the fourth waiting.
  refusals_ = 1;
  manager_->release(leaseOf(holder));
  poll();
  ASSERT_TRUE(second.outcome->done);
  expectQuvaError([&] { second.outcome->rethrow(); }, QuvaErrorCode::rtcError, "Failed to create RTC Engine");
  EXPECT_NE(leaseOf(third), nullptr);
  EXPECT_FALSE(fourth.outcome->done);
  fourth.task.cancel();  // a parked waiter lives until it is cancelled
  poll();
}

TEST_F(RtcEngineManagerTest, CancellingAWaiterFailsOnlyThatOneAndKeepsTheOrder) {
  const auto holder = acquire();
  auto second = acquire();
  auto third = acquire();
  auto fourth = acquire();
  third.task.cancel();
  poll();
  EXPECT_TRUE(cancelled(third));
  // The cancelled waiter leaves the queue at once, so of three parked waiters the second and the
  // fourth remain.
  EXPECT_EQ(manager_->waiterCount(), 2u);

  manager_->release(leaseOf(holder));
  poll();
  // One release serves one waiter: the second holds the lease now, and the fourth gets its turn
  // when that is released.
  EXPECT_FALSE(fourth.outcome->done);
  manager_->release(leaseOf(second));
  poll();
  EXPECT_NE(leaseOf(fourth), nullptr);
}

TEST_F(RtcEngineManagerTest, AWaiterCancelledAfterItWasHandedALeaseGivesItBack) {
  const auto holder = acquire();
  auto waiter = acquire();
  // The cancellation reaches the waiter only after the release handed it a new lease.
  waiter.task.cancel();
  // No poll lies between the cancellation and this release, so the waiter wakes up cancelled with
  // a lease already assigned to it.
  manager_->release(leaseOf(holder));
  poll();
  EXPECT_TRUE(cancelled(waiter));
  EXPECT_FALSE(manager_->isLent());
  // One engine was the holder's; the other was made for the cancelled waiter and destroyed when
  // its lease came back.
  EXPECT_EQ(destroyed_, 2);
  // The manager is not left blocked: a new acquire gets a lease at once.
  EXPECT_NE(leaseOf(acquire()), nullptr);
}

TEST_F(RtcEngineManagerTest, ABlankApplicationIdFailsWithoutCallingTheFactory) {
  // An id made up only of whitespace counts as empty. The failure is decided before an engine is
  // requested and leaves no lease active.
  manager_ = makeManager(" \n ");
  const auto acquirer = acquire();
  ASSERT_TRUE(acquirer.outcome->done);
  expectQuvaError([&] { acquirer.outcome->rethrow(); }, QuvaErrorCode::rtcError, "RTC App ID cannot be empty");
  EXPECT_EQ(factoryCalls_, 0);
  EXPECT_FALSE(manager_->isLent());
}

}  // namespace
}  // namespace quva
