/*
 * Tests how a trajectory binding connects one overlay at a time to a listener for interaction
 * frames. Attaching hands the overlay the binding, its enabled state and the media size; frames
 * submitted by that overlay then reach the listener through the executor, so nothing is delivered
 * until the test polls. The registry keeps a binding per track and invalidates the old one when
 * another is registered. The last test covers equality and hashing of trajectory ids.
 */
#include "QuvaSDK/Render/Trajectory.h"
#include "QuvaSDK/Render/TrajectoryBinding.h"
#include "Support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quva {
namespace {

namespace asio = boost::asio;

// The overlay side of a binding, as the views' overlay keeps it.
class FakeOverlay final : public TrajectoryOverlay {
 public:
  // Gives null once the binding is gone, since the overlay does not own it.
  std::shared_ptr<TrajectoryBinding> binding() const override { return binding_.lock(); }
  void setBinding(std::shared_ptr<TrajectoryBinding> binding) override { binding_ = binding; }
  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  std::optional<RealtimeSize> resolvedMediaSize() const override { return size_; }
  void setResolvedMediaSize(std::optional<RealtimeSize> size) override { size_ = size; }
  void cancelInteraction() override { ++cancellations; }

  int cancellations = 0;

 private:
  // Weak, so an overlay never keeps a binding alive; the tests hold the owning pointer.
  std::weak_ptr<TrajectoryBinding> binding_;
  bool enabled_ = false;
  std::optional<RealtimeSize> size_;
};

// The delivery handler writes into the fixture, so bindings made here must not run after it is
// gone.
class TrajectoryBindingTest : public ::testing::Test {
 protected:
  std::shared_ptr<TrajectoryBinding> makeBinding(RealtimeSize size = {1280, 720}) {
    return std::make_shared<TrajectoryBinding>(io_.get_executor(), [this](InteractionFrame frame) -> asio::awaitable<void> {
      delivered_.push_back(frame);
      co_return;
    }, size);
  }
  // The x value marks the frame, so a test can tell which one was delivered.
  static InteractionFrame frame(double x) { return {{{x, 1}}, {100, 100}, VideoContentMode::fit}; }
  void poll() { orvina::testing::runUntilIdle(io_); }

  asio::io_context io_;
  std::vector<InteractionFrame> delivered_;
  std::shared_ptr<FakeOverlay> first_ = std::make_shared<FakeOverlay>();
  std::shared_ptr<FakeOverlay> second_ = std::make_shared<FakeOverlay>();
};

TEST_F(TrajectoryBindingTest, ForwardsOnlyWhileValidEnabledAndFromTheBoundOverlay) {
  const auto binding = makeBinding();
  binding->attach(first_);
  binding->submit(frame(1), first_);  // never enabled
  poll();
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(first_->binding(), binding);
  EXPECT_EQ(first_->resolvedMediaSize(), (RealtimeSize{1280, 720}));

  // Enabling does not bring back frame 1, which was submitted while disabled: the next poll
  // delivers frame 2 alone.
  binding->update(true);
  EXPECT_TRUE(first_->isEnabled());
  binding->submit(frame(2), first_);
  binding->submit(frame(3), second_);  // not the bound overlay
  poll();
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].points, frame(2).points);

  // Submitted while enabled but not yet delivered. The enabled state has to count again at
  // delivery, or this frame would still reach the listener after the disable.
  binding->submit(frame(4), first_);
  binding->update(false);  // the frame sampled before it is stale now
  poll();
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(first_->isEnabled());
}

TEST_F(TrajectoryBindingTest, AnEnableBeforeAnyOverlayIsKeptForTheNextAttach) {
  const auto binding = makeBinding();
  binding->update(true);
  EXPECT_EQ(binding->overlay(), nullptr);
  binding->attach(first_);
  EXPECT_TRUE(first_->isEnabled());
}

TEST_F(TrajectoryBindingTest, ASecondOverlayTakesTheBindingAndTheFirstKeepsItsSize) {
  const auto binding = makeBinding();
  binding->update(true);
  binding->attach(first_);
  // Attaching a second overlay releases the first without an explicit detach: it loses the binding
  // and is disabled, but its media size stays.
  binding->attach(second_);
  EXPECT_EQ(first_->binding(), nullptr);
  EXPECT_FALSE(first_->isEnabled());
  EXPECT_EQ(first_->resolvedMediaSize(), (RealtimeSize{1280, 720}));
  EXPECT_EQ(second_->binding(), binding);
  EXPECT_TRUE(second_->isEnabled());

  // A detach from an overlay that is not bound must leave the revision alone, while the real
  // detach below raises it.
  const auto revision = binding->revision();
  binding->detach(first_);  // not the bound one
  EXPECT_EQ(binding->revision(), revision);
  EXPECT_EQ(second_->binding(), binding);

  binding->detach(second_);
  EXPECT_EQ(second_->binding(), nullptr);
  // Unlike a takeover by another overlay, an explicit detach clears the media size.
  EXPECT_EQ(second_->resolvedMediaSize(), std::nullopt);
  EXPECT_GT(binding->revision(), revision);
}

TEST_F(TrajectoryBindingTest, RegisteringAgainForATrackInvalidatesTheOldBinding) {
  TrajectoryRegistry registry;
  const RealtimeVideoTrack track("remote");
  const auto old = makeBinding();
  registry.registerBinding(track, old);
  old->update(true);
  old->attach(first_);
  const auto replacement = makeBinding({640, 360});
  // Replacing the entry also cuts the old binding off from its overlay, which ends up disabled and
  // without a size.
  registry.registerBinding(track, replacement);
  EXPECT_EQ(registry.binding(track), replacement);
  EXPECT_FALSE(old->isValid());
  EXPECT_EQ(first_->binding(), nullptr);
  EXPECT_FALSE(first_->isEnabled());
  EXPECT_EQ(first_->resolvedMediaSize(), std::nullopt);

  old->attach(second_);  // an invalid binding never attaches again
  EXPECT_EQ(second_->binding(), nullptr);
  // Neither the binding nor the overlay is connected any more, so the frame is dropped even though
  // the old binding had been enabled.
  old->submit(frame(1), first_);
  poll();
  EXPECT_TRUE(delivered_.empty());

  const RealtimeVideoTrack other("other");
  registry.unregister(other);  // nothing registered: nothing happens
  EXPECT_EQ(registry.binding(track), replacement);
}

TEST(TrajectoryIDTest, EqualUuidsAreEqualAndHashAlike) {
  const TrajectoryID a{"5E1F5D1C-3F2B-4C1D-9A1B-2C3D4E5F6A7B"};
  const TrajectoryID b{"5E1F5D1C-3F2B-4C1D-9A1B-2C3D4E5F6A7B"};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<TrajectoryID>()(a), std::hash<TrajectoryID>()(b));
  // The set merges the two only if both the hash and the equality agree.
  EXPECT_EQ((std::unordered_set<TrajectoryID>{a, b}).size(), 1u);
}

}  // namespace
}  // namespace quva
