#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "Platform/Settings/Settings.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcRoom.h"
#include "Support/AsyncTestSupport.h"
#include "Support/LoopbackRtcRecorders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::rtc_loopback::LoopbackRoomHub;

constexpr const char* kAppId = "0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f6";
constexpr const char* kSecret = "hub-only-secret";

// The hub of this test process. The process's settings are read once, on first use: they name this
// hub and app id before any test runs. The hub stops before the process exits, while its crypto
// library is still there.
class HubEnvironment final : public ::testing::Environment {
 public:
  static LoopbackRoomHub& hub() { return *hub_; }

  void SetUp() override {
    hub_ = std::make_unique<LoopbackRoomHub>(LoopbackRoomHub::Options{kAppId, kSecret});
    setenv("QUVA_RTC_APP_ID", kAppId, 1);
    setenv("QUVA_ROOM_HUB", hub_->address().c_str(), 1);
  }
  void TearDown() override { hub_.reset(); }

 private:
  static inline std::unique_ptr<LoopbackRoomHub> hub_;
};

[[maybe_unused]] const auto* const kHubEnvironment = ::testing::AddGlobalTestEnvironment(new HubEnvironment);

LoopbackRoomHub& testHub() { return HubEnvironment::hub(); }

TEST(SharedRtcEngineManagerTest, IsOneInstanceForTheProcess) {
  EXPECT_EQ(RtcEngineManager::shared(), RtcEngineManager::shared());
  EXPECT_EQ(orvina::platform::Settings::current().roomHubAddress, testHub().address());
}

TEST(SharedRtcEngineManagerTest, LendsOneLeaseAtATimeOverAnEngineOfTheSettingsHub) {
  const auto engines = RtcEngineManager::shared();
  boost::asio::io_context io;
  const auto first = orvina::testing::start(io, engines->acquire());
  orvina::testing::runUntilIdle(io);
  ASSERT_TRUE(first->done);
  first->rethrow();
  const auto lease = *first->value;

  const auto second = orvina::testing::start(io, engines->acquire());
  orvina::testing::runUntilIdle(io);
  EXPECT_FALSE(second->done);
  EXPECT_EQ(engines->waiterCount(), 1u);

  // The lease's engine joins the settings' hub with the settings' app id.
  const auto room = lease->engine->createRoom("room-1");
  std::atomic<bool> joined = false;
  room->setEventListener([&](const RtcRoomEvent& event) {
    if (std::holds_alternative<RtcRoomEvent::Joined>(event.value)) joined = true;
  });
  const auto token = orvina::platform::rtc_loopback::mintRoomToken(
      kSecret, {kAppId, "room-1", "alice", std::chrono::system_clock::now() + 1h});
  room->join({"room-1", "alice", token});
  EXPECT_TRUE(orvina::testing::eventually([&] { return joined.load(); }));
  room->destroy();

  engines->release(lease);
  EXPECT_TRUE(orvina::testing::eventually([&] { return second->done; }, [&] { orvina::testing::runUntilIdle(io); }));
  second->rethrow();
  const auto next = *second->value;
  EXPECT_NE(next->id, lease->id);
  EXPECT_NE(next->engine, lease->engine);  // a fresh engine for every lease
  engines->release(lease);                 // stale: ignored
  EXPECT_TRUE(engines->isLent());
  engines->release(next);
  EXPECT_FALSE(engines->isLent());
}

}  // namespace
}  // namespace quva
