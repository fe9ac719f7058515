/*
 * Runs ApiService over real HTTPS against a loopback server and checks what reaches the wire, what
 * comes back to the caller and what gets logged. Each test scripts the server first, builds a
 * service with the fixture's transport, drives a request on the shared io context, then inspects
 * the outcome, the recorded requests and the captured log records. Queued scripts are used up one
 * per request, while a handler answers whatever the queue does not. Requests and log records pile
 * up within a test, so loops read the last request and clear the sink before counting records.
 */
#include "QuvaSDK/Service/Network/ApiService.h"

#include "Platform/Async/Task.h"
#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"
#include "Support/LoopbackHttpsFixture.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::loopback::ScriptedResponse;
using orvina::platform::CapturingLogSink;
using orvina::platform::LogType;
using orvina::testing::Outcome;

struct SessionStub {
  std::string id;
};
// nlohmann finds this by argument-dependent lookup when the payload is decoded. Both at and get_to
// throw, so a missing id or one such as 5 fails the decoding, while extra keys are ignored.
void from_json(const nlohmann::json& json, SessionStub& session) { json.at("id").get_to(session.id); }

constexpr const char* kAccepted = R"({"success":true,"code":0,"data":{"id":"s1"}})";

class ApiServiceTest : public orvina::testing::LoopbackHttpsTest {
 protected:
  // Ends in a slash, so a plain "session" resolves to /open/api/v1/session.
  std::string basePath() const { return server.origin() + "/open/api/v1/"; }

  // The 15s default leaves ample time for loopback answers; the timeout test passes its own short
  // value. The default key is the one the header test expects in X-Api-Key.
  ApiService service(std::string baseURL, std::chrono::duration<double> timeout = 15s, std::string key = "test-key") {
    return ApiService(std::move(key), std::move(baseURL), timeout, transport);
  }

  // Blocks until the request has finished and hands back its outcome, whether value or error. The
  // service is held by reference, which works because the coroutine ends before this returns. A
  // failed request does not fail the test by itself; the caller has to look at the outcome.
  std::shared_ptr<Outcome<SessionStub>> call(ApiService& api, std::string path, ApiMethod method = ApiMethod::GET,
                                            std::optional<std::string> body = std::nullopt) {
    auto outcome = orvina::testing::start(io, api.request<SessionStub>(method, std::move(path), std::move(body)));
    runUntilDone(outcome);
    return outcome;
  }

  // Returns nullopt for success. An exception of another standard type also gives nullopt but
  // marks the test as failed, so a wrong error type cannot pass for a success.
  static std::optional<QuvaError> errorOf(const Outcome<SessionStub>& outcome) {
    try {
      outcome.rethrow();
    } catch (const QuvaError& error) {
      return error;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a QuvaError: " << error.what();
    }
    return std::nullopt;
  }

  // Must stay above sink, which is a reference to a member of this object and is bound in
  // declaration order.
  testing::ScopedLogCapture logs{QuvaLoggerOption::business, QuvaEnvironment::global};
  const std::shared_ptr<CapturingLogSink>& sink = logs.sink;
};

TEST_F(ApiServiceTest, AddressesThePathUnderTheBasePathWithOneSlash) {
  struct Case {
    std::string base;
    std::string path;
    std::string target;
  };
  const std::string origin = server.origin();
  // Same server with the scheme in capitals, for the row showing that the https check ignores
  // case.
  const std::string upperOrigin = "HTTPS://127.0.0.1:" + std::to_string(server.port());
  // The rows vary the slash on either side of the join: ".../v1/" with "/session" must not double
  // it, and ".../v1" with "session" must gain one. White space around the path is trimmed, and a
  // query string passes through unchanged.
  const Case cases[] = {
      {origin + "/open/api/v1/", "session", "/open/api/v1/session"},
      {origin + "/open/api/v1/", "/session", "/open/api/v1/session"},
      {origin + "/open/api/v1/", " /session\n", "/open/api/v1/session"},
      {origin + "/open/api/v1", "session", "/open/api/v1/session"},
      {origin + "/open/api/v1", "/session/heartbeat?id=7", "/open/api/v1/session/heartbeat?id=7"},
      {upperOrigin + "/open/api/v1", "session", "/open/api/v1/session"},
  };
  server.setHandler([](const auto&) { return ScriptedResponse::json(200, kAccepted); });
  for (const auto& c : cases) {
    auto api = service(c.base);
    const auto outcome = call(api, c.path);
    // The streamed text is evaluated only when the assertion fails, so errorOf does not run on the
    // success path.
    ASSERT_TRUE(outcome->value) << c.base << " + " << c.path << ": " << (errorOf(*outcome) ? errorOf(*outcome)->message() : "");
    EXPECT_EQ(outcome->value->id, "s1");
    EXPECT_EQ(server.requests().back().target, c.target) << c.base << " + " << c.path;
  }
}

TEST_F(ApiServiceTest, RefusesBadConfigurationAndPathsBeforeSendingOrLogging) {
  struct Case {
    const char* name;
    std::string key;
    std::string base;
    std::string path;
    QuvaErrorCode code;
    std::string message;
  };
  const std::string base = basePath();
  // Each row spoils one of key, base and path and keeps the other two usable, so the expected code
  // and message can come only from that field. Comparing the message as well tells a refused path
  // from a refused base, since both carry invalidConfiguration.
  const Case cases[] = {
      {"empty key", "", base, "session", QuvaErrorCode::invalidAPIKey, "API key cannot be empty"},
      {"key with a line break", "key\r\nX-Injected: 1", base, "session", QuvaErrorCode::invalidAPIKey,
       "API key contains a control character"},
      {"plain http base", "k", "http://127.0.0.1:1/open/api/v1", "session", QuvaErrorCode::invalidConfiguration,
       "API service configuration is invalid"},
      {"base without host", "k", "https://", "session", QuvaErrorCode::invalidConfiguration,
       "API service configuration is invalid"},
      {"relative base", "k", "open/api/v1", "session", QuvaErrorCode::invalidConfiguration,
       "API service configuration is invalid"},
      {"empty path", "k", base, "", QuvaErrorCode::invalidConfiguration, "API request path is invalid"},
      {"blank path", "k", base, " \n\t", QuvaErrorCode::invalidConfiguration, "API request path is invalid"},
      {"protocol-relative path", "k", base, "//evil.example/x", QuvaErrorCode::invalidConfiguration,
       "API request path is invalid"},
      {"absolute URL path", "k", base, "https://evil.example/x", QuvaErrorCode::invalidConfiguration,
       "API request path is invalid"},
      {"path with a blank inside", "k", base, "a b", QuvaErrorCode::invalidConfiguration, "API request path is invalid"},
  };
  for (const auto& c : cases) {
    auto api = service(c.base, 15s, c.key);
    // Building the service with a bad key or base does not throw; the refusal arrives through the
    // outcome of the request, where errorOf can pick it up.
    const auto error = errorOf(*call(api, c.path));
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, QuvaError(c.code, c.message)) << c.name << ": " << error->message();
  }
  // Checked once after the loop and without clearing anything, so a request or log record from any
  // row would show up here.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sink->records().empty());
}

TEST_F(ApiServiceTest, SendsTheMethodBodyAndHeadersInOrder) {
  server.setHandler([](const auto&) { return ScriptedResponse::json(200, kAccepted); });
  auto api = service(basePath());
  const auto& runtime = RuntimeInfo::current();
  // Listed in the order in which the headers must be sent. Content-Type is expected for GET and
  // DELETE too, although they carry no body here.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/json"},         {"Content-Type", "application/json"},
      {"X-Api-Key", "test-key"},              {"X-Platform", runtime.platform},
      {"X-OS-Version", runtime.osVersion},     {"X-SDK-Version", runtime.sdkVersion},
      {"X-Device-Model", runtime.deviceModel}};
  for (const auto method : {ApiMethod::POST, ApiMethod::GET, ApiMethod::DELETE}) {
    const std::optional<std::string> body =
        method == ApiMethod::POST ? std::optional<std::string>(R"({"model":"m"})") : std::nullopt;
    // Rethrowing turns a failed request into a failed test before the recorded request is
    // examined.
    call(api, "session", method, body)->rethrow();
    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, rawValue(method));
    EXPECT_EQ(recorded.body, body.value_or(""));
    // Keeps the headers named in the expected list, in wire order and with repeats, and skips
    // those the HTTP client adds. Comparing whole vectors therefore catches a wrong value, a
    // changed order and a header sent twice, which would give eight entries instead of seven.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& header : recorded.headers) {
      for (const auto& wanted : expected) {
        if (header.first == wanted.first) ours.push_back(header);
      }
    }
    EXPECT_EQ(ours, expected) << rawValue(method);
  }
}

TEST_F(ApiServiceTest, ReadsTheEnvelopeStrictly) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> id;  // the payload, or else the error below
    std::string message;
    std::optional<std::int64_t> apiCode;
  };
  // Three outcomes are told apart. A body that is not an object with fields of the right types
  // gives "Server returned invalid JSON". A well-formed envelope that lacks success, or comes with
  // a non-2xx status, gives its trimmed message or the general text when that is blank. An
  // accepted envelope with unusable data gives "invalid response data". For example, status 500
  // with success true and message "backend down" still fails, with "backend down".
  const Case cases[] = {
      {"accepted", 200, kAccepted, "s1", "", std::nullopt},
      {"accepted with another 2xx", 201, R"({"success":true,"data":{"id":"s2","extra":1}})", "s2", "", std::nullopt},
      {"data absent", 200, R"({"success":true})", std::nullopt, "Server returned invalid response data", std::nullopt},
      {"data null", 200, R"({"success":true,"data":null})", std::nullopt, "Server returned invalid response data",
       std::nullopt},
      {"data of the wrong shape", 200, R"({"success":true,"data":{"id":5}})", std::nullopt,
       "Server returned invalid response data", std::nullopt},
      {"success false with a padded message", 200, R"({"success":false,"code":7,"message":"  quota used up \n"})",
       std::nullopt, "quota used up", 7},
      {"success absent", 200, R"({"data":{"id":"s1"}})", std::nullopt, "Quva API request failed", std::nullopt},
      {"500 with success true", 500, R"({"success":true,"message":"backend down","data":{"id":"s1"}})", std::nullopt,
       "backend down", std::nullopt},
      {"500 with a blank message", 500, R"({"success":true,"code":13,"message":"   "})", std::nullopt,
       "Quva API request failed", 13},
      {"HTML 502", 502, "<html><body>Bad Gateway</body></html>", std::nullopt, "Server returned invalid JSON",
       std::nullopt},
      {"success as a string", 200, R"({"success":"true","data":{"id":"s1"}})", std::nullopt,
       "Server returned invalid JSON", std::nullopt},
      {"code as a string", 400, R"({"success":false,"code":"7"})", std::nullopt, "Server returned invalid JSON",
       std::nullopt},
      {"message as a number", 400, R"({"success":false,"message":5})", std::nullopt, "Server returned invalid JSON",
       std::nullopt},
      {"array envelope", 200, R"([{"success":true}])", std::nullopt, "Server returned invalid JSON", std::nullopt},
      {"empty body", 200, "", std::nullopt, "Server returned invalid JSON", std::nullopt},
  };
  auto api = service(basePath());
  for (const auto& c : cases) {
    // Clearing per row lets the size check below mean exactly one record for this request.
    sink->clear();
    server.enqueue(ScriptedResponse::json(c.status, c.body));
    const auto outcome = call(api, "session", ApiMethod::POST, "{}");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    if (c.id) {
      ASSERT_TRUE(outcome->value) << c.name;
      EXPECT_EQ(outcome->value->id, *c.id) << c.name;
      // A success is logged at debug level without its body, so payloads stay out of the log; the
      // failures below are logged as errors and include the body.
      EXPECT_EQ(records[0].type, LogType::debug) << c.name;
      EXPECT_EQ(records[0].text.find("Response Body"), std::string::npos) << c.name;
      continue;
    }
    const auto error = errorOf(*outcome);
    ASSERT_TRUE(error) << c.name;
    // Equality covers the API code and HTTP status as well. The padded row must give "quota used
    // up" with code 7 and status 200, while an envelope without a code leaves that field empty.
    EXPECT_EQ(*error, QuvaError(QuvaErrorCode::apiError, c.message, c.apiCode, c.status))
        << c.name << ": " << error->message();
    EXPECT_EQ(records[0].type, LogType::error) << c.name;
    EXPECT_NE(records[0].text.find("Response Body"), std::string::npos) << c.name;
  }
}

TEST_F(ApiServiceTest, TransferFailuresAreNetworkErrorsWithOneFailureRecord) {
  struct Case {
    const char* name;
    ScriptedResponse script;
    std::chrono::duration<double> timeout;
    // Matched as a substring of the message. The timeout row pins the number 28, while the reset
    // row stops before the number and accepts whichever one the platform reports.
    std::string platformCode;
  };
  const Case cases[] = {
      {"timeout", ScriptedResponse::stalled(), 100ms, "（平台错误码：28）"},
      {"connection reset", ScriptedResponse::resetConnection(), 15s, "（平台错误码："},
  };
  for (const auto& c : cases) {
    auto api = service(basePath(), c.timeout);
    sink->clear();
    // A handler rather than the queue: a request that times out before it reaches the server must
    // not leave its script to the next case.
    server.setHandler([&c](const auto&) { return c.script; });
    const auto error = errorOf(*call(api, "session"));
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), QuvaErrorCode::networkError) << c.name;
    EXPECT_TRUE(error->message().starts_with("HTTP request failed: ")) << error->message();
    EXPECT_NE(error->message().find(c.platformCode), std::string::npos) << error->message();
    // No response was received, so there is neither an envelope code nor a status to carry.
    EXPECT_EQ(error->apiCode(), std::nullopt);
    EXPECT_EQ(error->httpStatus(), std::nullopt);
    ASSERT_EQ(sink->records().size(), 1u) << c.name;
    EXPECT_TRUE(sink->records()[0].text.starts_with("[Quva][API] GET session 失败 (Request Failed)\n")) << c.name;
  }
}

TEST_F(ApiServiceTest, CancellingTheCallerDuringTheTransferYieldsCancelled) {
  server.enqueue(ScriptedResponse::stalled());
  auto api = service(basePath());
  // Spawned as a task because cancellation needs a handle; the join is started separately so that
  // its result can be collected after the cancel.
  auto task = orvina::platform::Task<SessionStub>::spawn(io.get_executor(),
                                                         api.request<SessionStub>(ApiMethod::GET, "/session", std::nullopt));
  auto joined = orvina::testing::start(io, task.join());
  orvina::testing::runUntilIdle(io);
  // Waits until the server has the request. Cancelling earlier could stop the task before the
  // transfer began and would not test an interruption in progress.
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  task.cancel();
  runUntilDone(joined);

  const auto error = errorOf(*joined);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, QuvaError(QuvaErrorCode::cancelled, "API request was cancelled"));
  // A cancelled transfer still leaves one failure record. It shows the path as the caller wrote
  // it, here with the leading slash.
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_TRUE(sink->records()[0].text.starts_with("[Quva][API] GET /session 失败 (Request Failed)\n"));
}

TEST_F(ApiServiceTest, ARedirectIsNotFollowedAndIsNotAnEnvelope) {
  auto redirect = ScriptedResponse::withStatus(302);
  redirect.headers = {{"Location", server.origin() + "/elsewhere"}};
  server.enqueue(redirect);
  // The queued 302 answers first. Were the redirect followed, this handler would accept the second
  // request and the call would succeed, so the error and the single recorded request together rule
  // that out.
  server.setHandler([](const auto&) { return ScriptedResponse::json(200, kAccepted); });
  auto api = service(basePath());
  const auto error = errorOf(*call(api, "session"));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, QuvaError(QuvaErrorCode::apiError, "Server returned invalid JSON", std::nullopt, 302));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quva
