/*
 * Checks how RealtimeSessionService creates, closes and keeps alive sessions, with a scripted
 * transport and a manual clock in place of network and real time. Scripted answers are consumed in
 * the order they were queued, one per request, so each test queues them before running the io
 * context until it is idle. Heartbeats move only when the clock is advanced, and the loop must
 * already be asleep by then. Results are read from the recorded requests, the failure reports and
 * the captured log, all of which build up over a test.
 */
#include "QuvaSDK/Service/Realtime/RealtimeSessionService.h"

#include "QuvaSDK/Service/Network/ApiService.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Errors/PlatformError.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeHttpTransport.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::HttpRequest;
using orvina::platform::HttpResponse;
using orvina::testing::runUntilIdle;

constexpr const char* kAppID = "0123456789abcdef0123456789abcdef";
constexpr const char* kBase = "https://api.example.com/open/api/v1";

// Wraps a payload in a successful envelope, so that failures in these tests come from the session
// checks and not from ApiService.
std::string accepted(const nlohmann::json& data) {
  return nlohmann::json{{"success", true}, {"code", 0}, {"data", data}}.dump();
}

// Complete join information for kAppID. The room and user ids are padded with white space, so a
// match with kConnection also proves trimming: " room-1 " becomes "room-1" and "user-7\n" becomes
// "user-7".
nlohmann::json joinObject() {
  return {{"room_id", " room-1 "}, {"room_token", "tok"}, {"rtc_user_id", "user-7\n"}, {"rtc_bot_id", "bot"},
          {"rtc_app_id", kAppID}};
}

const RealtimeSessionConnection kConnection{"room-1", "user-7", "tok", "bot"};

class RealtimeSessionServiceTest : public ::testing::Test {
 protected:

  // Runs until nothing is left to do, not until the outcome is set, so callers check done before
  // they read the result.
  std::shared_ptr<orvina::testing::Outcome<RealtimeSession>> create() {
    auto outcome = orvina::testing::start(io, service.createSession(RealtimeModel::q2_1));
    runUntilIdle(io);
    return outcome;
  }

  // A null pointer means success and gives nullopt. Exceptions other than QuvaError are not caught
  // and fail the calling test.
  static std::optional<QuvaError> errorOf(const std::exception_ptr& error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const QuvaError& quvaError) {
      return quvaError;
    }
    return std::nullopt;
  }

  // Method and URL of every request from the `first` on.
  std::vector<std::string> methodsAndUrls(std::size_t first = 0) const {
    std::vector<std::string> lines;
    // The transport keeps every request of the test, so loops pass the count taken before their
    // row to see just that row's requests.
    const auto& requests = transport->requests();
    for (std::size_t i = first; i < requests.size(); ++i) lines.push_back(requests[i].method + " " + requests[i].url);
    return lines;
  }

  // A failure handler that records its reports.
  RealtimeSessionServicing::HeartbeatFailureHandler recorder(std::string name) {
    // A coroutine that does not suspend, so the report is stored as soon as the service awaits it.
    // The name tells apart the handlers of loops that replaced each other. The captures live in
    // the lambda object, which has to outlive the running coroutine.
    return [this, name](std::string sessionID, QuvaError error) -> boost::asio::awaitable<void> {
      reports.push_back({name, std::move(sessionID), std::move(error)});
      co_return;
    };
  }

  // Starts a loop and lets it reach its first sleep.
  void startHeartbeat(std::string sessionID, std::string handler) {
    service.startHeartbeat(std::move(sessionID), recorder(std::move(handler)));
    // Without this the sleep would not yet be registered with the clock, and a following advance
    // would pass without waking the loop.
    runUntilIdle(io);
  }

  std::vector<std::string> realtimeRecords() const {
    std::vector<std::string> texts;
    // ApiService writes to the same sink, so records are picked by prefix; rfind with position 0
    // matches at the start of the text only.
    for (const auto& text : sink->texts()) {
      if (text.rfind("[Quva][Realtime]", 0) == 0) texts.push_back(text);
    }
    return texts;
  }

  // Moves the time, then runs whatever woke up. Tests that want consecutive beats call it once per
  // interval, so that one beat finishes and the next sleep begins before time moves again.
  void advance(orvina::platform::Clock::Duration duration) {
    clock.advance(duration);
    runUntilIdle(io);
  }

  struct Report {
    std::string handler;
    std::string sessionID;
    QuvaError error;
  };

  // Members are built top down and destroyed bottom up. The service thus goes away before the api,
  // transport, clock and io context it works with, and sink binds to a log that already exists.
  boost::asio::io_context io;
  orvina::platform::ManualClock clock;
  testing::ScopedLogCapture log{QuvaLoggerOption::business, QuvaEnvironment::global};
  const std::shared_ptr<orvina::platform::CapturingLogSink>& sink = log.sink;
  std::shared_ptr<orvina::testing::FakeHttpTransport> transport = std::make_shared<orvina::testing::FakeHttpTransport>();
  std::shared_ptr<ApiService> api = std::make_shared<ApiService>("key", kBase, 15s, transport, clock);
  // The sleeper waits on the manual clock, the same one the api was given, so no test depends on
  // real time. The app id must match the one in the join information.
  RealtimeSessionService service{api, io.get_executor(), RealtimeHeartbeatSleeper::every(clock), kAppID};
  std::vector<Report> reports;
};

TEST_F(RealtimeSessionServiceTest, CreationChecksTheJoinInformation) {
  const std::string incomplete = "Session does not contain complete RTC join information";
  // Builds join information with one field changed. A null value removes the key, so this helper
  // cannot produce a field that is present but null.
  auto with = [](const char* key, nlohmann::json value) {
    auto object = joinObject();
    if (value.is_null()) {
      object.erase(key);
    } else {
      object[key] = value;
    }
    return object;
  };
  struct Case {
    const char* name;
    nlohmann::json data;
    std::optional<RealtimeSession> session;
    std::optional<std::string> error;
    // Set when the server has opened a session with a usable id but the join information is
    // rejected. The service must then close that session, or it would stay open with nobody using
    // it.
    bool closes;
  };
  // The join information may be an object or text holding one, and blank optional fields become
  // nullopt. The id is checked first: a blank id with the broken text "{" gives "Invalid session
  // response" and no DELETE, as there is no id to close. In the array row, {1, 2} becomes a JSON
  // array because its elements are not key and value pairs.
  const Case cases[] = {
      {"join information as text",
       {{"sessionUid", " s-1 "}, {"userUid", " u "}, {"status", "ACTIVE"}, {"modelExtra", joinObject().dump()}},
       RealtimeSession{"s-1", "u", "ACTIVE", kConnection, std::nullopt}, std::nullopt, false},
      {"join information as an object",
       {{"sessionUid", "s-1"}, {"userUid", " "}, {"closeReason", " r "}, {"modelExtra", joinObject()}},
       RealtimeSession{"s-1", std::nullopt, std::nullopt, kConnection, "r"}, std::nullopt, false},
      {"null join information", {{"sessionUid", " s-2 "}, {"modelExtra", nullptr}}, std::nullopt, incomplete, true},
      {"numeric join information", {{"sessionUid", "s-2"}, {"modelExtra", 7}}, std::nullopt, incomplete, true},
      {"array join information", {{"sessionUid", "s-2"}, {"modelExtra", {1, 2}}}, std::nullopt, incomplete, true},
      {"text that is no object", {{"sessionUid", "s-2"}, {"modelExtra", "[1]"}}, std::nullopt, incomplete, true},
      {"text that is no JSON", {{"sessionUid", "s-2"}, {"modelExtra", "{room"}}, std::nullopt, incomplete, true},
      {"blank bot", {{"sessionUid", "s-2"}, {"modelExtra", with("rtc_bot_id", " \n")}}, std::nullopt, incomplete, true},
      {"missing token", {{"sessionUid", "s-2"}, {"modelExtra", with("room_token", nullptr)}}, std::nullopt, incomplete,
       true},
      {"token of another type", {{"sessionUid", "s-2"}, {"modelExtra", with("room_token", 5)}}, std::nullopt,
       incomplete, true},
      {"another app", {{"sessionUid", "s-2"}, {"modelExtra", with("rtc_app_id", "other")}}, std::nullopt, incomplete,
       true},
      {"no session id", {{"modelExtra", joinObject()}}, std::nullopt, "Invalid session response", false},
      {"blank session id", {{"sessionUid", "  "}, {"modelExtra", "{"}}, std::nullopt, "Invalid session response", false},
      {"session id of another type", {{"sessionUid", 12}}, std::nullopt, "Invalid session response", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t first = transport->requests().size();
    transport->respond(200, accepted(c.data));
    // Answers the DELETE. It is queued just for the rows that send one, since a leftover answer
    // would be taken by the next row's creation.
    if (c.closes) transport->respond(200, accepted(nlohmann::json::object()));
    const auto outcome = create();
    ASSERT_TRUE(outcome->done);
    if (c.session) {
      ASSERT_TRUE(outcome->value) << ErrorMessageFormatter::format(outcome->error);
      EXPECT_EQ(*outcome->value, *c.session);
    } else {
      const auto error = errorOf(outcome->error);
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, QuvaError(QuvaErrorCode::sessionError, *c.error));
    }
    ASSERT_GT(transport->requests().size(), first);
    EXPECT_EQ(transport->requests()[first].body, R"({"model":"q2.1"})");
    std::vector<std::string> expected{std::string("POST ") + kBase + "/session"};
    // Every closing row uses the id s-2, once as " s-2 ", so the trimmed id is the one that must
    // appear in the URL.
    if (c.closes) expected.push_back(std::string("DELETE ") + kBase + "/session/s-2");
    EXPECT_EQ(methodsAndUrls(first), expected);
  }
  // Closing a rejected session successfully is not worth a realtime record; the next test covers
  // the case where closing fails.
  EXPECT_TRUE(realtimeRecords().empty());
}

TEST_F(RealtimeSessionServiceTest, FailureToCloseAnInvalidSessionIsLoggedAndTheCheckFailureReturned) {
  transport->respond(200, accepted({{"sessionUid", "s-3"}}));
  // This answer goes to the DELETE that follows the rejected creation.
  transport->respond(404, R"({"success":false,"code":4004,"message":"gone"})");
  const auto outcome = create();
  ASSERT_TRUE(outcome->done);
  // The caller sees why the session was unusable, not why closing it failed; the second failure
  // appears in the log alone.
  EXPECT_EQ(errorOf(outcome->error),
            QuvaError(QuvaErrorCode::sessionError, "Session does not contain complete RTC join information"));
  const auto texts = realtimeRecords();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.back(),
            "[Quva][Realtime] 关闭无效会话失败 (Failed to Close Invalid Session)\n"
            "[Quva][Realtime] └─ gone");
  EXPECT_EQ(sink->records().back().type, orvina::platform::LogType::error);
}

TEST_F(RealtimeSessionServiceTest, SessionIdsStayOneSegmentOfThePath) {
  // The null join information makes the service close the session, which puts this server-supplied
  // id into a URL. After trimming, the slash, question mark, equals sign and hash are escaped, so
  // "../admin?x=1#y" remains a single segment.
  transport->respond(200, accepted({{"sessionUid", " ../admin?x=1#y "}, {"modelExtra", nullptr}}));
  transport->respond(200, accepted(nlohmann::json::object()));
  create();
  ASSERT_EQ(transport->requests().size(), 2u);
  EXPECT_EQ(transport->requests()[1].url, std::string(kBase) + "/session/..%2Fadmin%3Fx%3D1%23y");

  transport->respond(200, accepted(nlohmann::json::object()));
  // Two dots contain nothing that normally needs escaping, yet as a whole segment they mean the
  // parent directory, so they have to be sent as %2E%2E.
  auto closed = orvina::testing::start(io, service.closeSession(".."));
  runUntilIdle(io);
  closed->rethrow();
  EXPECT_EQ(transport->requests()[2].url, std::string(kBase) + "/session/%2E%2E");
  EXPECT_EQ(transport->requests()[2].method, "DELETE");

  transport->respond(200, accepted({{"sessionUid", "s"}, {"status", "ACTIVE"}}));
  startHeartbeat("a b/c", "first");
  advance(10s);
  ASSERT_EQ(transport->requests().size(), 4u);
  EXPECT_EQ(transport->requests()[3].url, std::string(kBase) + "/session/a%20b%2Fc/heartbeat");
  EXPECT_EQ(transport->requests()[3].method, "PUT");
  EXPECT_FALSE(transport->requests()[3].body);
  // The ACTIVE answer leaves the loop waiting for its next beat, so it is ended explicitly.
  service.stopHeartbeat();
}

TEST_F(RealtimeSessionServiceTest, CloseFailuresPassThrough) {
  // Throws in place of answering, as a transport does when it cannot connect. Unlike the cleanup
  // after a rejected creation, an explicit close hands the error to its caller as a networkError.
  transport->script([](const HttpRequest&) -> HttpResponse {
    throw orvina::platform::PlatformError("curl", 7, "Failed to connect");
  });
  auto closed = orvina::testing::start(io, service.closeSession("s-1"));
  runUntilIdle(io);
  ASSERT_TRUE(closed->done);
  EXPECT_EQ(errorOf(closed->error)->code(), QuvaErrorCode::networkError);
}

TEST_F(RealtimeSessionServiceTest, HeartbeatFollowsTheStatusRulesAndReportsOnce) {
  const auto networkFailure = [](const HttpRequest&) -> HttpResponse {
    throw orvina::platform::PlatformError("curl", 7, "Failed to connect");
  };
  struct Case {
    const char* name;
    // Scripts the third and final beat of a row, the one that must end the loop with the error
    // below.
    std::function<void(orvina::testing::FakeHttpTransport&)> lastAnswer;
    QuvaError error;
  };
  // The status comparison is case-sensitive, so "active" ends the loop and is quoted in the
  // message. A close reason takes the place of that message and is trimmed, " expired\n" giving
  // "expired". A single network failure also ends the loop; there is no retry.
  const Case cases[] = {
      {"status in lower case",
       [](auto& t) { t.respond(200, accepted({{"sessionUid", "s"}, {"status", "active"}})); },
       QuvaError(QuvaErrorCode::sessionError, "Session is no longer active: active")},
      {"closed with a reason",
       [](auto& t) { t.respond(200, accepted({{"sessionUid", "s"}, {"status", "CLOSED"}, {"closeReason", " expired\n"}})); },
       QuvaError(QuvaErrorCode::sessionError, "expired")},
      {"answer without a session id", [](auto& t) { t.respond(200, accepted({{"status", "ACTIVE"}})); },
       QuvaError(QuvaErrorCode::sessionError, "Invalid session response")},
      {"network failure", [&](auto& t) { t.script(networkFailure); },
       QuvaError(QuvaErrorCode::networkError, "HTTP request failed: Failed to connect（平台错误码：7）")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t first = transport->requests().size();
    reports.clear();
    // Queues the answers for three beats, due 10, 20 and 30 seconds after the start.
    transport->respond(200, accepted({{"sessionUid", "s"}, {"status", "ACTIVE"}}));
    transport->respond(200, accepted({{"sessionUid", "s"}}));  // no status: still alive
    c.lastAnswer(*transport);

    startHeartbeat("s-9", "only");
    // Stops one millisecond short of the interval; the next advance of 1ms completes the 10
    // seconds and releases the first beat.
    advance(9999ms);
    EXPECT_EQ(transport->requests().size(), first);  // the first beat waits one interval
    advance(1ms);
    EXPECT_EQ(transport->requests().size(), first + 1);
    advance(10s);
    advance(10s);
    ASSERT_EQ(transport->requests().size(), first + 3);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].sessionID, "s-9");
    EXPECT_EQ(reports[0].error, c.error);

    advance(60s);  // the loop has ended: no further requests, no second report
    EXPECT_EQ(transport->requests().size(), first + 3);
    EXPECT_EQ(reports.size(), 1u);
    // No sleeper left means that the loop itself has finished, rather than waiting on without
    // sending.
    EXPECT_EQ(clock.sleeperCount(), 0u);
  }
}

TEST_F(RealtimeSessionServiceTest, StopDuringARequestReportsNothing) {
  // The script runs while the beat is in flight, so the stop comes from inside the loop's own
  // request. The CLOSED answer would normally be reported, but it arrives after the stop and must
  // be dropped.
  transport->script([this](const HttpRequest&) {
    service.stopHeartbeat();
    return HttpResponse{200, {}, accepted({{"sessionUid", "s"}, {"status", "CLOSED"}})};
  });
  startHeartbeat("s-1", "stopped");
  advance(10s);
  EXPECT_EQ(transport->requests().size(), 1u);
  advance(60s);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST_F(RealtimeSessionServiceTest, RestartDuringARequestDropsTheOldAnswer) {
  // Replaces the loop during its own request. The 500 belongs to s-1 and would be reported to
  // "first" if the old loop still acted on it.
  transport->script([this](const HttpRequest&) {
    service.startHeartbeat("s-2", recorder("second"));
    return HttpResponse{500, {}, "{}"};
  });
  transport->respond(200, accepted({{"sessionUid", "s"}, {"status", "EXPIRED"}}));
  startHeartbeat("s-1", "first");
  // The first advance sends the s-1 beat, which triggers the restart; the second wakes the new
  // loop, whose EXPIRED answer is the one report expected.
  advance(10s);
  advance(10s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].handler, "second");
  EXPECT_EQ(reports[0].error, QuvaError(QuvaErrorCode::sessionError, "Session is no longer active: EXPIRED"));
  EXPECT_EQ(transport->requests().back().url, std::string(kBase) + "/session/s-2/heartbeat");
}

TEST_F(RealtimeSessionServiceTest, TwoStartsLeaveOneLoop) {
  transport->respond(200, accepted({{"sessionUid", "s"}, {"status", "GONE"}}));
  // Calls the service directly instead of the helper, which would run the io context in between.
  // Both starts are therefore pending when the first loop gets a chance to run, and just the later
  // one may go on to sleep.
  service.startHeartbeat("s-1", recorder("first"));
  service.startHeartbeat("s-2", recorder("second"));
  runUntilIdle(io);
  EXPECT_EQ(clock.sleeperCount(), 1u);
  advance(10s);
  ASSERT_EQ(transport->requests().size(), 1u);
  EXPECT_EQ(transport->requests()[0].url, std::string(kBase) + "/session/s-2/heartbeat");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].handler, "second");
  EXPECT_EQ(reports[0].sessionID, "s-2");
}

TEST_F(RealtimeSessionServiceTest, ReleasingTheServiceStopsItsLoop) {
  // A separate instance is needed because the fixture's service lives until the end of the test.
  auto owned = std::make_unique<RealtimeSessionService>(api, io.get_executor(), RealtimeHeartbeatSleeper::every(clock),
                                                        kAppID);
  owned->startHeartbeat("s-1", recorder("released"));
  runUntilIdle(io);
  // Destroyed while its loop is asleep. The loop has to end without touching the released service,
  // so the later 60 seconds bring no request, no report and no remaining sleeper.
  owned.reset();
  advance(60s);
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

}  // namespace
}  // namespace quva
