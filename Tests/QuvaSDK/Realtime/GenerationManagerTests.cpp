// The generation manager against recording stream, render and interaction controllers, everything
// on one hand-polled io_context.

#include "QuvaSDK/Realtime/QuvaRealtimeGenerationManager.h"

#include "Platform/Async/Task.h"
#include "QuvaSDK/Realtime/RealtimeOperation.h"
#include "LifecycleHarness.h"
#include "Support/AsyncTestSupport.h"
#include "Support/ScriptableExternalSource.h"
#include "Support/RecordingMediaController.h"
#include "Support/RecordingRenderController.h"
#include "Support/RecordingStreamController.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using orvina::testing::Outcome;
using Strings = std::vector<std::string>;

// The refusal expected from a start, a validation or a condition change when no context is passed
// and none is stored.
const QuvaError kContextRequired(QuvaErrorCode::invalidConfiguration,
                                 "A realtime context is required for the first generation");

RealtimeVideoFormat format(std::int64_t width, std::int64_t height) { return testing::videoFormatOf(width, height, 24); }

using testing::errorOf;

// A plain struct, not only a fixture, so that table tests can build a new one for each case while
// the TEST_F bodies use its members directly.
struct GenerationHarness {
  GenerationHarness() {
    QuvaRealtimeGenerationManager::Dependencies d;
    d.interactionController = media;
    d.streamController = stream;
    d.renderController = render;
    // Counts up from task-1, which lets the expected call logs spell out the id of the first
    // start.
    d.taskIDGenerator = [this] { return "task-" + std::to_string(++nextTask); };
    // With both executors on one context, work moves only inside poll(), and a test can look at
    // the state between two steps.
    d.sdkExecutor = io.get_executor();
    d.mainExecutor = io.get_executor();
    manager = QuvaRealtimeGenerationManager::make(std::move(d));
  }

  void poll() { orvina::testing::runUntilIdle(io); }

  // Begins the start without driving it; the outcome is filled in by later polls. The two formats
  // differ so that a test can tell which one was sent: it is the second, 1408x792.
  std::shared_ptr<Outcome<std::string>> start(std::optional<RealtimeContext> context, bool faceRestoration = false) {
    return orvina::testing::start(io, manager->start(format(1280, 720), RealtimeSize{720, 1280}, std::move(context),
                                                     faceRestoration, format(1408, 792), true, ensureCurrent()));
  }
  // Starts with `context` and clears the call log.
  void started(RealtimeContext context, bool faceRestoration = false) {
    // ASSERT needs a void function, and its failure leaves only this helper, not the calling test.
    const auto outcome = start(std::move(context), faceRestoration);
    poll();
    ASSERT_TRUE(outcome->done && !outcome->error);
    calls->clear();
  }
  // The id "task-running" cannot come from the generator, so finding it in the log proves that the
  // caller's id was passed through.
  std::shared_ptr<Outcome<void>> changeCondition(std::optional<RealtimeContext> context, bool faceRestoration = false) {
    return orvina::testing::start(io, manager->changeCondition("task-running", format(1280, 720), std::move(context),
                                                               faceRestoration, format(1408, 792), false,
                                                               ensureCurrent()));
  }
  QuvaRealtimeGenerationManager::EnsureCurrent ensureCurrent() {
    // The copied pointer keeps the lease alive for as long as the manager holds the callable.
    // After the lease is invalidated the call throws the error given there.
    return [lease = lease] { lease->ensureCurrent(); };
  }
  // Polls the shared context, so other pending work advances as well; compare the call log first
  // if its state at this moment matters.
  std::optional<RealtimeContext> storedContext() {
    const auto outcome = orvina::testing::start(io, manager->currentContext());
    poll();
    return *outcome->value;
  }
  std::shared_ptr<Outcome<void>> validate(std::optional<RealtimeContext> context) {
    const auto outcome = orvina::testing::start(io, manager->validateContext(std::move(context)));
    poll();
    return outcome;
  }

  // Declared before the members built from its executor, and therefore destroyed after them.
  boost::asio::io_context io;
  // The three recording controllers write to this one list, which makes the order of calls between
  // different controllers comparable. It must precede them because their initializers read it.
  testing::CallLog calls = std::make_shared<Strings>();
  std::shared_ptr<testing::RecordingMediaController> media = std::make_shared<testing::RecordingMediaController>(calls);
  std::shared_ptr<testing::RecordingStreamController> stream =
      std::make_shared<testing::RecordingStreamController>(calls, io.get_executor());
  std::shared_ptr<testing::RecordingRenderController> render =
      std::make_shared<testing::RecordingRenderController>(calls);
  std::shared_ptr<OperationLease> lease = std::make_shared<OperationLease>(std::nullopt);
  int nextTask = 0;
  std::shared_ptr<QuvaRealtimeGenerationManager> manager;
};

class GenerationManagerTest : public ::testing::Test, public GenerationHarness {};

TEST_F(GenerationManagerTest, StartSignalsWaitsForConfirmationAndFirstFrameThenStoresTheContext) {
  // An empty value leaves the confirmation open until the test sets it; `false` would make it time
  // out instead.
  stream->confirmAtOnce.reset();
  const auto outcome = start(RealtimeContext("a knight", "https://example.test/ref.png"), true);
  poll();
  // Until the confirmation arrives interaction is only switched off; the media controller is
  // untouched and no wait for a frame has begun.
  EXPECT_EQ(*calls, (Strings{"render.interaction:off", "stream.beginGeneration:task-1"}));
  EXPECT_FALSE(outcome->done);

  stream->confirmation->set(true);
  poll();
  ASSERT_TRUE(outcome->done);
  outcome->rethrow();
  EXPECT_EQ(*outcome->value, "task-1");
  // Interaction comes on before the wait for the first frame, and remote audio is activated only
  // after that frame is ready.
  EXPECT_EQ(*calls, (Strings{"render.interaction:off", "stream.beginGeneration:task-1", "media.startInteraction",
                             "render.interaction:on", "render.waitUntilRemoteFrameReady",
                             "stream.activateRemoteAudio"}));
  ASSERT_EQ(stream->generations.size(), 1u);
  const auto& sent = stream->generations[0];
  EXPECT_EQ(sent.videoFormat, format(1408, 792));
  EXPECT_EQ(sent.targetSize, (RealtimeSize{720, 1280}));
  EXPECT_EQ(sent.context, RealtimeContext("a knight", "https://example.test/ref.png"));
  EXPECT_TRUE(sent.faceRestoration);
  EXPECT_TRUE(sent.paddingContain);
  EXPECT_EQ(storedContext(), RealtimeContext("a knight", "https://example.test/ref.png"));
}

// A failure once the start has been signalled stops the interaction and that generation again;
// a failure of the signal itself has nothing to undo. The stored context stays as it was.
TEST_F(GenerationManagerTest, FailedStartsUndoWhatTheyBegan) {
  // The calls that follow a case's own ones when the start had already been signalled. In
  // "confirmation fails" two calls plus these three make five.
  const Strings undo = {"render.interaction:off", "media.stopInteraction", "stream.stopGeneration:task-1"};
  struct Case {
    const char* name;
    std::function<void(GenerationHarness&)> arrange;
    QuvaError error;
    Strings calls;
    bool undoes = true;
  };
  const std::vector<Case> cases = {
      {"signal fails",
       [](GenerationHarness& t) { t.stream->failing.insert("stream.beginGeneration"); },
       QuvaError(QuvaErrorCode::rtcError, "stream.beginGeneration failed"),
       {"render.interaction:off", "stream.beginGeneration:task-1"},
       false},
      {"confirmation fails",
       [](GenerationHarness& t) { t.stream->confirmAtOnce = false; },
       QuvaError(QuvaErrorCode::timeout, "confirmation of task-1 timed out"),
       {"render.interaction:off", "stream.beginGeneration:task-1"}},
      {"superseded while confirming",
       [](GenerationHarness& t) {
         // The lease is stale before the start begins, yet the signal still goes out, so this
         // generation has to be stopped again. The lease's own error is what the caller gets.
         t.lease->invalidate(QuvaError(QuvaErrorCode::sessionError, "heartbeat lost"));
       },
       QuvaError(QuvaErrorCode::sessionError, "heartbeat lost"),
       {"render.interaction:off", "stream.beginGeneration:task-1"}},
      {"first frame never shown",
       [](GenerationHarness& t) { t.render->failing.insert("render.waitUntilRemoteFrameReady"); },
       QuvaError(QuvaErrorCode::rtcError, "render.waitUntilRemoteFrameReady failed"),
       {"render.interaction:off", "stream.beginGeneration:task-1", "media.startInteraction", "render.interaction:on",
        "render.waitUntilRemoteFrameReady"}},
      {"remote audio fails, undo's own stop fails too",
       [](GenerationHarness& t) {
         // Two failures at once: the caller must see the audio error that caused the undo, not the
         // later one from stopping. The failing stop is still in the log, as a failing call is
         // recorded too.
         t.stream->failing.insert("stream.activateRemoteAudio");
         t.stream->failing.insert("stream.stopGeneration");
       },
       QuvaError(QuvaErrorCode::rtcError, "stream.activateRemoteAudio failed"),
       {"render.interaction:off", "stream.beginGeneration:task-1", "media.startInteraction", "render.interaction:on",
        "render.waitUntilRemoteFrameReady", "stream.activateRemoteAudio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so the ids start at task-1 again and no failure setting carries
    // over.
    GenerationHarness t;
    c.arrange(t);
    const auto outcome = t.start(RealtimeContext("a knight"));
    t.poll();
    EXPECT_EQ(errorOf(*outcome), c.error);
    Strings expected = c.calls;
    if (c.undoes) expected.insert(expected.end(), undo.begin(), undo.end());
    EXPECT_EQ(*t.calls, expected);
    // The harness began with no context, so nullopt shows that the failed start did not leave its
    // own behind.
    EXPECT_EQ(t.storedContext(), std::nullopt);
  }
}

TEST_F(GenerationManagerTest, CancellingTheCallerCancelsTheConfirmationAndUndoesTheStart) {
  stream->confirmAtOnce.reset();
  // Spawned as a Task because the test needs a handle to cancel, which the start helper does not
  // give.
  auto task = orvina::platform::Task<std::string>::spawn(
      io.get_executor(), manager->start(format(1280, 720), std::nullopt, RealtimeContext("a knight"), false, format(1408, 792), false,
                         ensureCurrent()));
  poll();
  // Makes sure that the cancel below meets the start while it waits for the confirmation;
  // cancelled any earlier, there would be no generation to undo.
  ASSERT_EQ(calls->back(), "stream.beginGeneration:task-1");

  task.cancel();
  poll();
  ASSERT_TRUE(task.done());
  // The pending confirmation is cancelled first, then the usual undo runs to its end even though
  // the caller has been cancelled.
  EXPECT_EQ(*calls, (Strings{"render.interaction:off", "stream.beginGeneration:task-1",
                             "stream.confirmationCancelled:task-1", "render.interaction:off", "media.stopInteraction",
                             "stream.stopGeneration:task-1"}));
  EXPECT_EQ(storedContext(), std::nullopt);
}

TEST_F(GenerationManagerTest, ContextIsRequiredFirstThenReusedUntilReset) {
  EXPECT_EQ(errorOf(*validate(std::nullopt)), kContextRequired);
  const auto refused = start(std::nullopt);
  poll();
  EXPECT_EQ(errorOf(*refused), kContextRequired);
  // The refusal comes before any controller is touched: interaction is not even switched off.
  EXPECT_TRUE(calls->empty());

  started(RealtimeContext("a knight"), true);
  EXPECT_EQ(validate(std::nullopt)->error, nullptr);
  const auto reused = start(std::nullopt, false);
  poll();
  ASSERT_TRUE(reused->done && !reused->error);
  // Two, not three: the refused start never reached the stream.
  ASSERT_EQ(stream->generations.size(), 2u);
  EXPECT_EQ(stream->generations[1].context, RealtimeContext("a knight"));

  // Forgetting the context brings back the state before the first generation, in which a start
  // must bring its own.
  const auto reset = orvina::testing::start(io, manager->reset(""));
  poll();
  ASSERT_TRUE(reset->done && !reset->error);
  EXPECT_EQ(errorOf(*validate(std::nullopt)), kContextRequired);
}

// The stops of a generation-only teardown keep the stored parameters.
TEST_F(GenerationManagerTest, GenerationOnlyStopsKeepTheContext) {
  started(RealtimeContext("a knight"), true);
  // Each stop is polled to its end before the next begins, which fixes the order in the log. This
  // one accounts for the first two entries, stopGeneration for the third.
  orvina::testing::start(io, manager->stopInteraction());
  poll();
  orvina::testing::start(io, manager->stopGeneration("task-1"));
  poll();
  EXPECT_EQ(*calls, (Strings{"render.interaction:off", "media.stopInteraction", "stream.stopGeneration:task-1"}));
  EXPECT_EQ(storedContext(), RealtimeContext("a knight"));
}

// Even when the stop fails and reset reports that error, the stored context and face restoration
// are gone and interaction is off.
TEST_F(GenerationManagerTest, ResetWithTheEmptyIdClearsAndStopsWhateverRuns) {
  struct Case {
    const char* name;
    bool stopFails;
  };
  for (const Case c : {Case{"stop succeeds", false}, Case{"stop fails", true}}) {
    SCOPED_TRACE(c.name);
    GenerationHarness t;
    t.started(RealtimeContext("a knight"), true);
    // Set by hand, so that the false expected below must come from reset.
    t.render->interactionEnabled = true;
    if (c.stopFails) t.stream->failing.insert("stream.stopGeneration");
    const auto reset = orvina::testing::start(t.io, t.manager->reset(""));
    t.poll();
    ASSERT_TRUE(reset->done);
    if (c.stopFails) {
      EXPECT_EQ(errorOf(*reset), QuvaError(QuvaErrorCode::rtcError, "stream.stopGeneration failed"));
    } else {
      EXPECT_EQ(reset->error, nullptr);
    }
    // The empty id is passed on as it is, which leaves nothing after the colon.
    EXPECT_EQ(*t.calls, (Strings{"render.interaction:off", "media.stopInteraction", "stream.stopGeneration:"}));
    EXPECT_FALSE(t.render->interactionEnabled);
    EXPECT_EQ(t.storedContext(), std::nullopt);
    // The start had stored true, so false here shows that reset clears this parameter along with
    // the context.
    const auto face = orvina::testing::start(t.io, t.manager->currentFaceRestoration());
    t.poll();
    EXPECT_FALSE(*face->value);
  }
}

TEST_F(GenerationManagerTest, ResetOnAManagerThatNeverGeneratedStillTurnsInteractionOff) {
  // No generation has run, so reset cannot rely on having switched interaction on itself; it must
  // make the same three calls regardless.
  render->interactionEnabled = true;
  const auto reset = orvina::testing::start(io, manager->reset(""));
  poll();
  ASSERT_TRUE(reset->done && !reset->error);
  EXPECT_EQ(*calls, (Strings{"render.interaction:off", "media.stopInteraction", "stream.stopGeneration:"}));
  EXPECT_FALSE(render->interactionEnabled);
}

TEST_F(GenerationManagerTest, ConditionChangeSendsTheRunningTaskAndStoresTheNewContext) {
  started(RealtimeContext("a knight"), false);
  const auto changed = changeCondition(RealtimeContext("a wizard", "https://example.test/w.png"), true);
  poll();
  ASSERT_TRUE(changed->done && !changed->error);
  // The room is asked first, and only then is interaction switched off, started anew and switched
  // on. There is no stopInteraction and no wait for a frame.
  EXPECT_EQ(*calls, (Strings{"room.changeGenerationCondition:task-running", "render.interaction:off",
                             "media.startInteraction", "render.interaction:on"}));
  const auto& sent = stream->room()->conditionChanges.at(0);
  EXPECT_EQ(sent.videoFormat, format(1408, 792));
  // The helper passes neither a target size nor padding, unlike a start.
  EXPECT_EQ(sent.targetSize, std::nullopt);
  EXPECT_EQ(sent.context, RealtimeContext("a wizard", "https://example.test/w.png"));
  EXPECT_TRUE(sent.faceRestoration);
  EXPECT_EQ(storedContext(), RealtimeContext("a wizard", "https://example.test/w.png"));

  // Without a context the stored one goes again.
  const auto again = changeCondition(std::nullopt);
  poll();
  ASSERT_TRUE(again->done && !again->error);
  EXPECT_EQ(stream->room()->conditionChanges.at(1).context, RealtimeContext("a wizard", "https://example.test/w.png"));
}

TEST_F(GenerationManagerTest, FailedConditionChangeLeavesTheRunningGenerationAsItWas) {
  const auto fresh = changeCondition(std::nullopt);
  poll();
  EXPECT_EQ(errorOf(*fresh), kContextRequired);

  started(RealtimeContext("a knight"), false);
  stream->room()->failing.insert("room.changeGenerationCondition");
  const auto changed = changeCondition(RealtimeContext("a wizard"));
  poll();
  EXPECT_EQ(errorOf(*changed), QuvaError(QuvaErrorCode::rtcError, "room.changeGenerationCondition failed"));
  // Because the room is asked before interaction is touched, a refused change ends after this one
  // call and the running interaction is not disturbed.
  EXPECT_EQ(*calls, (Strings{"room.changeGenerationCondition:task-running"}));
  EXPECT_EQ(storedContext(), RealtimeContext("a knight"));
}

TEST(GenerationTaskIDDefault, ManagerMadeWithoutAGeneratorUsesTaskIDs) {
  const auto id = QuvaRealtimeGenerationManager::createTaskID();
  EXPECT_EQ(id.size(), 36u);
  // rfind limited to position 0 is a test for the prefix.
  EXPECT_EQ(id.rfind("task-", 0), 0u);
}

}  // namespace
}  // namespace quva
