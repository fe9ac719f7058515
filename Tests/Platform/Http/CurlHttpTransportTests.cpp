/*
 * Sends HTTPS requests through a curl transport to a scripted loopback server, then compares what
 * the server recorded and what the caller got back. A test usually queues a scripted reply, starts
 * the coroutine on the fixture's io_context and runs that until the outcome is done. The outcome
 * holds either a response or an error, which rethrow() or failureOf brings out. Replies are used
 * up in order, so a request that should never reach the server must leave both the queue and the
 * recorded list as they were. A short table test of the URL parser stands apart from the server.
 */
#include "Support/LoopbackHttpsFixture.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Async/Task.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Http/Url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace orvina::platform {
namespace {

using loopback::ScriptedResponse;
using namespace std::chrono_literals;

// libcurl's own result numbers, compared with code() of errors in the "curl" domain.
constexpr long kCurlOperationTimedOut = 28;
constexpr long kCurlPeerFailedVerification = 60;
constexpr long kCurlFileSizeExceeded = 63;

// Sends and notes the thread the coroutine resumed on.
boost::asio::awaitable<HttpResponse> sendNoting(HttpTransport& transport, HttpRequest request,
                                                std::thread::id& resumedOn) {
  // The thread is read after the co_await, so it is the one that resumed the coroutine, not the
  // one that started it.
  auto reply = co_await transport.send(std::move(request));
  resumedOn = std::this_thread::get_id();
  co_return reply;
}

class CurlHttpTransportTest : public testing::LoopbackHttpsTest {
 protected:
  HttpRequest get(std::string path) const {
    HttpRequest request;
    request.method = "GET";
    request.url = server.origin() + path;
    return request;
  }

  // Runs io until the request has ended, so tests can read the result on the next line. A failure
  // is kept in the outcome and is not thrown here. `through` replaces the fixture's transport for
  // tests that need other options.
  std::shared_ptr<testing::Outcome<HttpResponse>> send(HttpRequest request, HttpTransport* through = nullptr) {
    auto outcome = testing::start(io, (through ? *through : *transport).send(std::move(request)));
    runUntilDone(outcome);
    return outcome;
  }

  // The counterpart of send for transfer(), which takes streamed bodies, progress reports and
  // response files.
  std::shared_ptr<testing::Outcome<HttpResponse>> transferred(HttpTransferRequest request, HttpTransport* through = nullptr) {
    auto outcome = testing::start(io, (through ? *through : *transport).transfer(std::move(request)));
    runUntilDone(outcome);
    return outcome;
  }

  // The PlatformError an outcome failed with; fails the test when it ended otherwise.
  static PlatformError failureOf(const testing::Outcome<HttpResponse>& outcome) {
    // After an unexpected ending the test is marked as failed but goes on with an empty
    // PlatformError, so callers always get a value to compare. The handlers are tried in order, so
    // the specific type has to stand before std::exception.
    try {
      outcome.rethrow();
    } catch (const PlatformError& error) {
      return error;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected error: " << error.what();
      return PlatformError("", 0, "");
    }
    ADD_FAILURE() << "the request succeeded";
    return PlatformError("", 0, "");
  }
};

TEST_F(CurlHttpTransportTest, SendsMethodHeadersAndBodyAndResumesOnTheCallersExecutor) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  const Case cases[] = {{"GET", std::nullopt}, {"POST", "{\"a\":1}"}, {"PUT", "[1]"}, {"DELETE", std::nullopt}};
  for (const auto& c : cases) {
    auto response = ScriptedResponse::json(201, "{\"ok\":true}");
    response.headers.emplace_back("X-Reply", "yes");
    server.enqueue(response);
    HttpRequest request = get("/v1/items?x=1");
    request.method = c.method;
    request.body = c.body;
    // Content-Type stands between the two X- headers so that moving it to the front or the end
    // would change the recorded order.
    request.headers = {{"X-First", "1"}, {"Content-Type", "application/json"}, {"X-Second", "2"}};

    std::thread::id resumedOn;
    auto outcome = testing::start(io, sendNoting(*transport, request, resumedOn));
    runUntilDone(outcome);
    outcome->rethrow();
    // The test thread runs io, so a coroutine resumed on the transport's own thread would show
    // another id.
    EXPECT_EQ(resumedOn, std::this_thread::get_id()) << c.method;
    EXPECT_EQ(outcome->value->statusCode, 201) << c.method;
    EXPECT_EQ(outcome->value->body, "{\"ok\":true}") << c.method;
    EXPECT_NE(std::find(outcome->value->headers.begin(), outcome->value->headers.end(), HttpHeader{"X-Reply", "yes"}),
              outcome->value->headers.end());

    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, c.method);
    EXPECT_EQ(recorded.target, "/v1/items?x=1");
    EXPECT_EQ(recorded.body, c.body.value_or(""));
    // Keeps only the headers set above, in the order of arrival, because curl adds its own, such
    // as Host and Accept.
    std::vector<std::string> ours;
    for (const auto& [name, value] : recorded.headers) {
      if (name.starts_with("X-") || name == "Content-Type") ours.push_back(name + "=" + value);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-First=1", "Content-Type=application/json", "X-Second=2"})) << c.method;
    // libcurl may add "Expect: 100-continue" to a request with a body and then wait for an interim
    // reply.
    EXPECT_EQ(recorded.header("Expect"), "") << c.method;
  }
}

TEST_F(CurlHttpTransportTest, TransferFailuresArePlatformErrors) {
  struct Case {
    const char* name;
    ScriptedResponse script;
    long code;  // 0: any code but a timeout
  };
  auto delayed = ScriptedResponse::json(200, "{}");
  // Far longer than the 100 ms allowed below, so the client gives up first.
  delayed.delay = 60s;
  const Case cases[] = {
      {"stalled server", ScriptedResponse::stalled(), kCurlOperationTimedOut},
      {"slow server", delayed, kCurlOperationTimedOut},
      {"connection reset", ScriptedResponse::resetConnection(), 0},
  };
  for (const auto& c : cases) {
    // A handler rather than the queue: a request that times out before it reaches the server must
    // not leave its script to the next case.
    server.setHandler([&c](const loopback::RecordedRequest&) { return c.script; });
    HttpRequest request = get("/failing");
    // The reset case keeps the default timeout, so that it ends by the reset and not by the clock.
    if (c.code == kCurlOperationTimedOut) request.timeout = 100ms;
    const auto outcome = send(request);
    const auto error = failureOf(*outcome);
    EXPECT_EQ(error.domain(), "curl") << c.name;
    if (c.code != 0) {
      EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.description();
      // curl words a timeout by the phase it hit ("Operation timed out", "SSL connection timeout"
      // when a loaded machine is still in the handshake): the code is what callers rely on.
      EXPECT_FALSE(error.description().empty()) << c.name;
    } else {
      EXPECT_NE(error.code(), kCurlOperationTimedOut) << c.name;
    }
    // Callers tell a cancelled request from a failed one by this, so a timeout must not count as a
    // cancellation.
    EXPECT_FALSE(isCancellation(error)) << c.name;
  }
}

TEST_F(CurlHttpTransportTest, CancellingTheAwaitingCoroutineAbortsTheTransfer) {
  server.enqueue(ScriptedResponse::stalled());
  auto task = Task<HttpResponse>::spawn(io.get_executor(), transport->send(get("/stall")));
  // The join is started before the cancel so that the task's ending has somewhere to arrive.
  auto joined = testing::start(io, task.join());
  testing::runUntilIdle(io);
  // Waits until the server has the request. Cancelling earlier might only stop a request that was
  // never sent, which would not show that a running transfer is aborted.
  ASSERT_TRUE(server.waitForRequests(1, 10s));

  task.cancel();
  runUntilDone(joined);
  ASSERT_TRUE(joined->error);
  EXPECT_TRUE(isCancellation(joined->error));
}

TEST_F(CurlHttpTransportTest, RefusesMalformedHeadersBeforeSendingAnything) {
  struct Case {
    const char* name;
    HttpHeader header;
  };
  // A carriage return or line feed in a value would end the header early and let the rest pass as
  // another header. The NUL case gives its length, 3 + 1 + 4 = 8, because a plain literal would
  // stop at "key".
  const Case cases[] = {
      {"injected header", {"X-Api-Key", "key\r\nX-Injected: 1"}},
      {"line feed", {"X-Api-Key", "key\nmore"}},
      {"NUL", {"X-Api-Key", std::string("key\0tail", 8)}},
      {"tab", {"X-Api-Key", "key\tmore"}},
      {"DEL", {"X-Api-Key", "key\x7f"}},
      {"name with a blank", {"X Api", "key"}},
      {"empty name", {"", "key"}},
  };
  for (const auto& c : cases) {
    HttpRequest request = get("/refused");
    request.headers = {c.header};
    const auto error = failureOf(*send(request));
    EXPECT_EQ(error.domain(), kHttpRequestErrorDomain) << c.name;
  }
  // One good request afterwards makes the count meaningful: exactly one recorded request, to
  // /accepted, means that none of the seven refused ones got out.
  server.enqueue(ScriptedResponse::json(200, "{}"));
  send(get("/accepted"))->rethrow();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/accepted");
}

TEST_F(CurlHttpTransportTest, ReturnsARedirectWithoutFollowingIt) {
  auto redirect = ScriptedResponse::withStatus(302);
  redirect.headers = {{"Location", server.origin() + "/elsewhere"}};
  server.enqueue(redirect);
  // With a second reply ready, a transport that followed the redirect would succeed and be caught
  // by the request count.
  server.enqueue(ScriptedResponse::json(200, "{}"));

  const auto outcome = send(get("/moved"));
  outcome->rethrow();
  EXPECT_EQ(outcome->value->statusCode, 302);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/moved");
}

TEST_F(CurlHttpTransportTest, FailsAResponseBodyAboveTheCap) {
  // Starts from options that trust the loopback certificate; otherwise the handshake would fail
  // before any body was read.
  CurlHttpTransportOptions options = testing::trustingLoopback();
  options.maxResponseBytes = 1024;
  CurlHttpTransport capped(options);

  // The cap is inclusive: 1024 bytes pass and 1025 fail.
  server.enqueue(ScriptedResponse::json(200, std::string(1024, 'a')));
  const auto atCap = send(get("/at-cap"), &capped);
  atCap->rethrow();
  EXPECT_EQ(atCap->value->body.size(), 1024u);

  for (const bool chunked : {false, true}) {  // announced by Content-Length, or found out while reading
    auto above = ScriptedResponse::json(200, std::string(1025, 'a'));
    above.chunked = chunked;
    server.enqueue(above);
    const auto error = failureOf(*send(get("/above-cap"), &capped));
    EXPECT_EQ(error.code(), kCurlFileSizeExceeded) << chunked;
    EXPECT_EQ(error.description(), "The response body is larger than 1024 bytes") << chunked;
  }
}

TEST_F(CurlHttpTransportTest, VerifiesThePeerAgainstTheSystemStoreAndTheExtraAuthorities) {
  // Default options add no authority, so the loopback certificate has nothing to vouch for it.
  CurlHttpTransport systemStoreOnly;
  server.enqueue(ScriptedResponse::json(200, "{}"));
  const auto error = failureOf(*send(get("/untrusted"), &systemStoreOnly));
  EXPECT_EQ(error.code(), kCurlPeerFailedVerification) << error.description();
  // Verification fails during the TLS handshake, before any HTTP is sent. The queued reply is
  // therefore still there for the request by name below.
  EXPECT_TRUE(server.requests().empty());

  HttpRequest byName = get("/by-name");
  // The same server reached as localhost, so the certificate has to hold for that name too.
  byName.url = "https://localhost:" + std::to_string(server.port()) + "/by-name";
  send(byName)->rethrow();  // the fixture's transport trusts the loopback authority
}

TEST_F(CurlHttpTransportTest, RefusesAnUnusableExtraCaFile) {
  const auto empty = std::filesystem::path(::testing::TempDir()) / "no-certificate.pem";
  loopback::writePemFile(empty, "not a certificate\n");
  // One file exists but holds no certificate, the other does not exist. Both are refused when the
  // transport is constructed, before any request.
  for (const auto& file : {empty, std::filesystem::path("/nonexistent/authority.pem")}) {
    CurlHttpTransportOptions options;
    options.extraCaFile = file;
    EXPECT_THROW(CurlHttpTransport{options}, PlatformError) << file;
  }
}

// A case without a scheme is one the parser must refuse. Scheme and host come back in lower case,
// the port is not part of the host, and a blank or line feed in the path refuses the whole text.
TEST(UrlTest, ParsesAbsoluteUrlsOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Api.Example.COM/open/api/v1", "https", "api.example.com"},
      {"HTTPS://api.example.com", "https", "api.example.com"},
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1"},
      {"https://", std::nullopt, std::nullopt},
      {"api.example.com/x", std::nullopt, std::nullopt},
      {"https://api.example.com/a b", std::nullopt, std::nullopt},
      {"https://api.example.com/a\nb", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseUrl(c.text);
    EXPECT_EQ(parsed.has_value(), c.scheme.has_value()) << c.text;
    // Nothing to compare without a parsed URL; a wrong refusal or acceptance was already reported
    // by the line above.
    if (!parsed || !c.scheme) continue;
    EXPECT_EQ(parsed->scheme, *c.scheme) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
  }
}

}  // namespace
}  // namespace orvina::platform

namespace orvina::platform {
namespace {

TEST_F(CurlHttpTransportTest, StreamsABodyFromSharedBytesOrAFileAndReportsWhatWentOut) {
  std::string payload(300 * 1024, '\0');
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, NUL and line ends
  // included, before it repeats. Treating the body as text would change it.
  for (std::size_t index = 0; index < payload.size(); ++index) payload[index] = char(index * 7);
  const auto file = std::filesystem::path(::testing::TempDir()) / "streamed-body.bin";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // transfer reads it.
  std::ofstream(file, std::ios::binary) << payload;

  for (const bool fromFile : {false, true}) {
    HttpBodySource source;
    if (fromFile) {
      source.file = file;
    } else {
      source.bytes = std::make_shared<const std::string>(payload);
    }
    HttpTransferRequest request;
    request.request = get("/upload");
    request.request.method = "PUT";
    request.streamedBody = source;
    std::vector<HttpTransferProgress> reports;  // written on the transport's thread, read after completion
    request.onProgress = [&reports](const HttpTransferProgress& progress) { reports.push_back(progress); };
    server.enqueue(ScriptedResponse::withStatus(200));

    transferred(request)->rethrow();
    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, "PUT") << fromFile;
    EXPECT_EQ(recorded.header("Content-Length"), std::to_string(payload.size())) << fromFile;
    // Compared as a bool so that a failure does not print 300 KB of binary data.
    EXPECT_TRUE(recorded.body == payload) << fromFile;
    ASSERT_FALSE(reports.empty()) << fromFile;
    EXPECT_EQ(reports.back().sent, std::int64_t(payload.size())) << fromFile;
    EXPECT_EQ(reports.back().expectedToSend, std::int64_t(payload.size())) << fromFile;
    // Progress may repeat a value but must not go back.
    for (std::size_t index = 1; index < reports.size(); ++index) {
      EXPECT_GE(reports[index].sent, reports[index - 1].sent) << fromFile;
    }
  }
}

TEST_F(CurlHttpTransportTest, WritesTheBodyToAFileWithoutTheCapAfterFollowingRedirects) {
  CurlHttpTransportOptions options = testing::trustingLoopback();
  options.maxResponseBytes = 1024;
  CurlHttpTransport capped(options);
  auto redirect = ScriptedResponse::withStatus(302);
  // A relative Location, which has to be resolved against the address of the first request.
  redirect.headers = {{"Location", "/final"}};
  redirect.body = "moved away";
  server.enqueue(redirect);
  auto large = ScriptedResponse::withStatus(200);
  // Almost five times the cap of 1024, and sent in chunks, so no Content-Length announces it. The
  // cap holds for bodies kept in memory, not for those written to a file.
  large.body = std::string(5000, 'z');
  large.chunked = true;
  server.enqueue(large);

  const auto file = std::filesystem::path(::testing::TempDir()) / "response-body.bin";
  // Old content must be replaced. Text left from it, or the body of the redirect, would break the
  // exact comparison below.
  std::ofstream(file) << "old content that is longer than nothing";
  HttpTransferRequest request;
  request.request = get("/start");
  request.responseBodyFile = file;
  request.maxRedirects = 3;
  const auto outcome = transferred(request, &capped);
  outcome->rethrow();
  EXPECT_EQ(outcome->value->statusCode, 200);
  EXPECT_TRUE(outcome->value->body.empty());
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, std::string(5000, 'z'));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/final");
}

}  // namespace
}  // namespace orvina::platform
