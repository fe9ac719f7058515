/*
 * Checks the order of cleanupRealtime's steps for each termination scope, what result it returns,
 * and how it carries on past failing steps. The generation and connection fakes here and the
 * shared media fake write step names into one list, so a single comparison covers the order across
 * the three. CleanupFixture starts the coroutine, polls its io_context until idle and hands back
 * the result. Failures are set on the fakes before the run, and a failing step still appears in
 * the list because its name is written before it throws.
 */
#include "QuvaSDK/Realtime/QuvaRealtimeCleanup.h"
#include "Support/AsyncTestSupport.h"
#include "Support/RecordingMediaController.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <set>

namespace quva::testing {
namespace {

class RecordingGeneration final : public RealtimeGenerationStopping {
 public:
  explicit RecordingGeneration(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  // Holds full recorded names, task ID included: a reset for "task-1" fails only if
  // "generation.reset:task-1" is in the set.
  std::set<std::string> failing;

  boost::asio::awaitable<void> stopInteraction() override { co_await record("generation.stopInteraction"); }
  boost::asio::awaitable<void> stopGeneration(std::string taskID) override {
    co_await record("generation.stopGeneration:" + taskID);
  }
  boost::asio::awaitable<void> reset(std::string taskID) override { co_await record("generation.reset:" + taskID); }

 private:
  boost::asio::awaitable<void> record(std::string name) {
    // The name is written before the failure check, so the list shows steps that were tried, not
    // just those that succeeded.
    calls_->push_back(name);
    if (failing.count(name)) throw QuvaError(QuvaErrorCode::rtcError, "stream gone");
    co_return;
  }
  std::shared_ptr<std::vector<std::string>> calls_;
};

class RecordingConnection final : public RealtimeConnectionClosing {
 public:
  explicit RecordingConnection(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  std::optional<std::string> session = std::string("session-1");
  bool closeFails = false;

  boost::asio::awaitable<std::optional<std::string>> activeSessionID() override {
    calls_->push_back("connection.activeSessionID");
    co_return session;
  }
  boost::asio::awaitable<std::optional<std::string>> disconnect() override {
    calls_->push_back("connection.disconnect");
    // The session is taken out before the possible throw, so a refused close still leaves no
    // active session and a later activeSessionID() gives nullopt.
    auto closed = std::exchange(session, std::nullopt);
    if (closeFails) throw QuvaError(QuvaErrorCode::networkError, "close refused");
    co_return closed;
  }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

struct CleanupFixture {
  boost::asio::io_context io;
  // Declared before the three fakes, whose initializers copy this pointer; members are initialized
  // in declaration order.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingMediaController> media = std::make_shared<RecordingMediaController>(calls);
  std::shared_ptr<RecordingGeneration> generation = std::make_shared<RecordingGeneration>(calls);
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>(calls);

  // Drives one cleanup to its end. An exception that escapes the cleanup, or a step still waiting
  // once the context is idle, fails the expectation, and the caller then gets a default result.
  CleanupResult run(TerminationScope scope, std::string taskID) {
    const auto outcome =
        orvina::testing::start(io, cleanupRealtime(scope, std::move(taskID), media, connection, generation));
    orvina::testing::runUntilIdle(io);
    EXPECT_TRUE(outcome->done && !outcome->error);
    return outcome->value.value_or(CleanupResult{});
  }
};

struct OrderCase {
  const char* name;
  TerminationScope scope;
  std::vector<std::string> calls;
  // The expected flag after cleanup, given that a camera track was present before it.
  bool hasLocalMedia;
};

TEST(RealtimeCleanupTest, CallsEachScopesStepsInOrder) {
  const OrderCase cases[] = {
      {"generation", TerminationScope::generation,
       {"generation.stopInteraction", "generation.stopGeneration:task-1", "connection.activeSessionID"},
       true},
      {"connection", TerminationScope::connection,
       {"media.stopMicrophoneCapture", "generation.reset:task-1", "connection.activeSessionID",
        "connection.disconnect"},
       true},
      {"all", TerminationScope::all,
       {"media.stopLocalCapture", "media.stopMicrophoneCapture", "generation.reset:task-1",
        "connection.activeSessionID", "connection.disconnect", "media.stopLocalStream"},
       false},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps the calls of one scope out of the next comparison.
    CleanupFixture f;
    f.media->track = std::make_shared<RealtimeVideoTrack>("camera");
    const auto result = f.run(c.scope, "task-1");
    EXPECT_EQ(*f.calls, c.calls) << c.name;
    EXPECT_EQ(result.sessionID, std::optional<std::string>("session-1")) << c.name;
    // Only the "all" case expects false, and it is also the only one whose steps include
    // media.stopLocalStream.
    EXPECT_EQ(result.hasLocalMedia, c.hasLocalMedia) << c.name;
  }
}

// Without a session this scope reports an empty string, not nullopt; the two differ for a caller
// that tests has_value().
TEST(RealtimeCleanupTest, GenerationScopeReportsTheEmptySessionWithoutOne) {
  CleanupFixture f;
  f.connection->session.reset();
  EXPECT_EQ(f.run(TerminationScope::generation, "").sessionID, std::optional<std::string>(""));
}

TEST(RealtimeCleanupTest, FailingStepsAreLoggedAndSkippedUnderTheirHeadlines) {
  for (const auto environment : {QuvaEnvironment::global, QuvaEnvironment::china}) {
    ScopedLogCapture logs(QuvaLoggerOption::business, environment);
    CleanupFixture f;
    f.media->failing = {"media.stopMicrophoneCapture"};
    // The task ID is empty in this run, so the recorded name ends at the colon.
    f.generation->failing = {"generation.reset:"};
    f.connection->closeFails = true;
    const auto result = f.run(TerminationScope::all, "");
    // The close failed after it ended the session; the remembered id stands in.
    EXPECT_EQ(result.sessionID, std::optional<std::string>("session-1"));
    // The last step still runs after three earlier ones have failed.
    EXPECT_EQ(f.calls->back(), "media.stopLocalStream");
    const auto texts = logs.sink->texts();
    // One log text per failing step. This must be an ASSERT, since the lines below index into the
    // list.
    ASSERT_EQ(texts.size(), 3u);
    // The label of the reason line follows the environment, while the headlines are expected in
    // both languages either way.
    const char* reason = environment == QuvaEnvironment::global ? "└─ Reason: " : "└─ 原因：";
    EXPECT_EQ(texts[0], std::string("[Quva][Realtime] 停止麦克风采集失败 (Failed to Stop Microphone Capture)\n[Quva][Realtime] ") +
                            reason + "media.stopMicrophoneCapture failed（MEDIA_ERROR）");
    EXPECT_NE(texts[1].find("停止实时生成失败 (Failed to Stop Realtime Generation)"), std::string::npos);
    EXPECT_NE(texts[1].find("stream gone"), std::string::npos);
    EXPECT_NE(texts[2].find("断开实时连接失败 (Failed to Disconnect Realtime)"), std::string::npos);
    EXPECT_NE(texts[2].find("close refused"), std::string::npos);
  }
}

}  // namespace
}  // namespace quva::testing
