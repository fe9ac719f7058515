#include "QuvaSDK/Service/Network/ApiLogger.h"
#include "QuvaSDK/Service/Network/ApiService.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Task.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "Support/AsyncTestSupport.h"
#include "Support/FakeHttpTransport.h"
#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::CapturingLogSink;
using orvina::platform::HttpRequest;
using orvina::platform::HttpResponse;
using orvina::platform::LogType;

// The records of requests sent through a scripted transport, with time moved by hand.
class ApiLoggerTest : public ::testing::Test {
 protected:
  void useEnvironment(QuvaEnvironment environment) {
    QuvaLoggerState::shared().update(QuvaLoggerOption::business, environment);
  }

  // Answers the next request after `elapsed` of manual time.
  void respondAfter(std::chrono::milliseconds elapsed, int status, std::string body) {
    transport->script([this, elapsed, status, body](const HttpRequest&) {
      clock.advance(elapsed);
      return HttpResponse{status, {}, body};
    });
  }

  std::shared_ptr<orvina::testing::Outcome<nlohmann::json>> call(std::string path, ApiMethod method = ApiMethod::GET) {
    auto outcome = orvina::testing::start(io, api.request<nlohmann::json>(method, std::move(path), std::nullopt));
    orvina::testing::runUntilIdle(io);
    return outcome;
  }

  static QuvaError errorOf(const orvina::testing::Outcome<nlohmann::json>& outcome) {
    try {
      outcome.rethrow();
    } catch (const QuvaError& error) {
      return error;
    }
    ADD_FAILURE() << "no QuvaError";
    return QuvaError(QuvaErrorCode::internalError, "");
  }

  boost::asio::io_context io;
  orvina::platform::ManualClock clock;
  testing::ScopedLogCapture logs;
  const std::shared_ptr<CapturingLogSink>& sink = logs.sink;
  std::shared_ptr<orvina::testing::FakeHttpTransport> transport = std::make_shared<orvina::testing::FakeHttpTransport>();
  ApiService api{"secret-api-key", "https://api.example.com/open/api/v1", 15s, transport, clock};
};

TEST_F(ApiLoggerTest, AcceptedResponseLogsFourLinesAtDebugWithoutTheBody) {
  useEnvironment(QuvaEnvironment::global);
  const std::string body = R"({"success":true,"data":{"id":"s1"}})";
  respondAfter(1234ms, 200, body);
  call("/session", ApiMethod::POST)->rethrow();

  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].type, LogType::debug);
  EXPECT_EQ(sink->records()[0].text,
            "[Quva][API] POST /session\n"
            "[Quva][API] ├─ Status: 200\n"
            "[Quva][API] ├─ Duration: 1234 ms\n"
            "[Quva][API] └─ Response Size: " + std::to_string(body.size()) + " bytes");
  EXPECT_EQ(transport->requests()[0].url, "https://api.example.com/open/api/v1/session");
  EXPECT_EQ(transport->requests()[0].timeout, 15000ms);
}

TEST_F(ApiLoggerTest, RejectedJsonBodyIsPrettyPrintedSortedIndentedAndRedacted) {
  useEnvironment(QuvaEnvironment::china);
  const std::string body =
      R"({"success":false,"message":"no","code":7,"data":{"b":1,"a":[1,2]},"echo":{"X-Api-Key":"secret-api-key","accessKeySecret":"s"}})";
  respondAfter(5ms, 403, body);
  EXPECT_EQ(errorOf(*call(" session/7 ")), QuvaError(QuvaErrorCode::apiError, "no", 7, 403));

  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->records()[0].type, LogType::error);
  const std::string p = "[Quva][API] ";
  EXPECT_EQ(sink->records()[0].text,
            p + "GET  session/7 \n" +
            p + "├─ 状态：403\n" +
            p + "├─ 耗时：5 ms\n" +
            p + "├─ 响应：" + std::to_string(body.size()) + " bytes\n" +
            p + "└─ 正文：\n" +
            p + "   {\n" +
            p + "     \"code\": 7,\n" +
            p + "     \"data\": {\n" +
            p + "       \"a\": [\n" +
            p + "         1,\n" +
            p + "         2\n" +
            p + "       ],\n" +
            p + "       \"b\": 1\n" +
            p + "     },\n" +
            p + "     \"echo\": {\n" +
            p + "       \"X-Api-Key\": \"<redacted>\",\n" +
            p + "       \"accessKeySecret\": \"<redacted>\"\n" +
            p + "     },\n" +
            p + "     \"message\": \"no\",\n" +
            p + "     \"success\": false\n" +
            p + "   }");
}

TEST_F(ApiLoggerTest, TransferFailureAndNonHttpResponseWriteFailureRecords) {
  useEnvironment(QuvaEnvironment::global);
  transport->script([](const HttpRequest&) -> HttpResponse {
    throw orvina::platform::PlatformError("curl", 7, "Failed to connect");
  });
  EXPECT_EQ(errorOf(*call("/session")),
            QuvaError(QuvaErrorCode::networkError, "HTTP request failed: Failed to connect（平台错误码：7）"));
  respondAfter(3ms, 0, "");
  EXPECT_EQ(errorOf(*call("/session", ApiMethod::DELETE)),
            QuvaError(QuvaErrorCode::networkError, "HTTP request returned a non-HTTP response"));

  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "[Quva][API] GET /session 失败 (Request Failed)\n"
            "[Quva][API] ├─ Duration: 0 ms\n"
            "[Quva][API] └─ Reason: Failed to connect（平台错误码：7）");
  EXPECT_EQ(texts[1],
            "[Quva][API] DELETE /session 失败 (Request Failed)\n"
            "[Quva][API] ├─ Duration: 3 ms\n"
            "[Quva][API] └─ Reason: HTTP request returned a non-HTTP response（NETWORK_ERROR）");
  for (const auto& record : sink->records()) EXPECT_EQ(record.type, LogType::error);
}

TEST_F(ApiLoggerTest, DataArrivingAfterTheCallerWasCancelledIsDropped) {
  useEnvironment(QuvaEnvironment::global);
  orvina::platform::Task<nlohmann::json> task;
  transport->script([&task](const HttpRequest&) {
    task.cancel();  // the cancellation lands while the response is on its way
    return HttpResponse{200, {}, R"({"success":true,"data":{}})"};
  });
  task = orvina::platform::Task<nlohmann::json>::spawn(io.get_executor(),
                                                       api.request<nlohmann::json>(ApiMethod::GET, "/session", std::nullopt));
  auto joined = orvina::testing::start(io, task.join());
  orvina::testing::runUntilIdle(io);

  ASSERT_TRUE(joined->done);
  try {
    joined->rethrow();
    ADD_FAILURE() << "the request succeeded";
  } catch (const QuvaError& error) {
    EXPECT_EQ(error, QuvaError(QuvaErrorCode::cancelled, "API request was cancelled"));
  }
  ASSERT_EQ(sink->texts().size(), 1u);
  EXPECT_TRUE(sink->texts()[0].starts_with("[Quva][API] GET /session 失败 (Request Failed)\n"));
}

TEST_F(ApiLoggerTest, NothingIsFormattedWhileBusinessLoggingIsOff) {
  QuvaLoggerState::shared().update(QuvaLoggerOption::performance, QuvaEnvironment::global);
  respondAfter(1ms, 500, "{}");
  errorOf(*call("/session"));
  EXPECT_TRUE(sink->records().empty());
}

TEST(ApiLoggerFormatTest, FormatsResponseBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string printed;
  };
  const std::string longText(ApiLogger::kMaxPrintedBodyBytes + 10, 'x');
  // "é" is two bytes: the cut falls inside the last character and must not split it.
  const std::string longAccents = std::string(ApiLogger::kMaxPrintedBodyBytes - 1, 'a') + "éé";
  // Far deeper than any stack could walk: printed as text, never rewritten.
  const std::string deeplyNested = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"plain text", "Bad Gateway\n<b>", "Bad Gateway\n<b>"},
      {"not UTF-8", "\xff\xfe", "<Non-UTF-8 response body>"},
      {"JSON scalar", "42", "42"},
      {"JSON array", R"([{"token":"t","b":2}])", "[\n     {\n       \"b\": 2,\n       \"token\": \"<redacted>\"\n     }\n   ]"},
      {"room token inside a string of JSON",
       R"({"data":{"modelExtra":"{\"room_id\":\"r\",\"room_token\":\"v1.9.sig\"}","sessionUid":"s"},"success":true})",
       "{\n     \"data\": {\n       \"modelExtra\": \"{\\\"room_id\\\":\\\"r\\\",\\\"room_token\\\":\\\"<redacted>\\\"}\",\n"
       "       \"sessionUid\": \"s\"\n     },\n     \"success\": true\n   }"},
      {"token inside a string that is not JSON", R"(["cut: \"secret\": \"abc\", \"token\":\"de\\\"f\"}"])",
       "[\n     \"cut: \\\"secret\\\": \\\"<redacted>\\\", \\\"token\\\":\\\"<redacted>\\\"}\"\n   ]"},
      {"cut body with an escaped room token",
       R"({"data":{"modelExtra":"{\"room_token\":\"v1.9.sig\"}","sessionUid")",
       R"({"data":{"modelExtra":"{\"room_token\":\"<redacted>\"}","sessionUid")"},
      {"cut body ending inside a token", R"({"token": "v1.9.si)", R"({"token": "<redacted>)"},
      {"long text", longText,
       std::string(ApiLogger::kMaxPrintedBodyBytes, 'x') + "… (truncated, " + std::to_string(longText.size()) + " bytes)"},
      {"long text ending in a two-byte character", longAccents,
       std::string(ApiLogger::kMaxPrintedBodyBytes - 1, 'a') + "… (truncated, " + std::to_string(longAccents.size()) +
           " bytes)"},
      {"deeply nested JSON", deeplyNested,
       std::string(ApiLogger::kMaxPrintedBodyBytes, '[') + "… (truncated, " + std::to_string(deeplyNested.size()) +
           " bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiLogger::formatResponseBody(c.body), c.printed) << c.name;
}

// Tokens that no member name gives away: a room token under a name of the service's choosing, a
// signature in a URL's query, in JSON and in text. What only looks alike stays readable.
TEST(ApiLoggerFormatTest, RedactsTokensByTheirShapeAndCredentialQueryParameters) {
  const std::string roomToken = "v1.1767225600.q8Zx-3kR_p0aLmN4tY7wVg.1hD6S_2mB0x9Zr4TqL8cVn7Ye3WuKa5Pj0Xs1Qd2Fg";
  const std::string rtcToken = "007eJxTYBBbGTb35tTv7" + std::string(60, 'A') + "+/Q==";
  struct Case {
    const char* name;
    std::string body;
    std::string printed;
  };
  const Case cases[] = {
      {"room token under an unusual name", R"({"join":")" + roomToken + R"("})",
       "{\n     \"join\": \"<redacted>\"\n   }"},
      {"RTC token inside text", "join with " + rtcToken + " now", "join with <redacted> now"},
      {"signature in a URL query",
       R"({"url":"https://b.example/a.png?q-sign-algorithm=sha1&q-signature=abc123&x-cos-security-token=t0k&size=2"})",
       "{\n     \"url\": \"https://b.example/a.png?q-sign-algorithm=sha1&q-signature=<redacted>&"
       "x-cos-security-token=<redacted>&size=2\"\n   }"},
      {"short signature parameter in text", "see https://b.example/x?sig=Zm9v#top", "see https://b.example/x?sig=<redacted>#top"},
      {"user and password in a URL", "from https://ann:pa55@b.example:8443/v1?n=1 and ftp://x@y/z, not a@b.example",
       "from https://<redacted>@b.example:8443/v1?n=1 and ftp://<redacted>@y/z, not a@b.example"},
      {"identifiers stay", R"({"sessionUid":"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b","room_id":"room-6f1c2a9e","v":"v1.2.3"})",
       "{\n     \"room_id\": \"room-6f1c2a9e\",\n     \"sessionUid\": \"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b\",\n"
       "     \"v\": \"v1.2.3\"\n   }"},
      {"URL without credentials", R"({"url":"https://b.example/a.png?size=2&page=3"})",
       "{\n     \"url\": \"https://b.example/a.png?size=2&page=3\"\n   }"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiLogger::formatResponseBody(c.body), c.printed) << c.name;
  EXPECT_TRUE(ApiLogger::responseMessage(ApiMethod::GET, "/files?token=abc&n=1", 200, 0, 1, std::nullopt)
                  .starts_with("GET /files?token=<redacted>&n=1\n"));
}

struct EncodedRequest {
  std::string url;
  std::string name;
};
void to_json(nlohmann::ordered_json& json, const EncodedRequest& request) {
  json = nlohmann::ordered_json{{"url", request.url}, {"name", request.name}};
}

TEST(ApiServicingTest, EncodesRequestValuesOrRefusesThem) {
  EXPECT_EQ(ApiServicing::encode(EncodedRequest{"https://a/b", "n"}), R"({"url":"https:\/\/a\/b","name":"n"})");
  try {
    ApiServicing::encode(EncodedRequest{"https://a/b", "\xff"});
    ADD_FAILURE() << "encoded invalid UTF-8";
  } catch (const QuvaError& error) {
    EXPECT_EQ(error.code(), QuvaErrorCode::apiError);
    EXPECT_TRUE(error.message().starts_with("Failed to encode API request body: ")) << error.message();
    EXPECT_EQ(error.apiCode(), std::nullopt);
    EXPECT_EQ(error.httpStatus(), std::nullopt);
  }
}

}  // namespace
}  // namespace quva
