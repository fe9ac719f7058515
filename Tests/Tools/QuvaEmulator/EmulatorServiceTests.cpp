// The emulator driven by the SDK's own REST and session services over HTTPS, trusting the
// emulator's freshly made authority.

#include "QuvaEmulator/QuvaEmulator.h"

#include "Support/LoopbackHttpsFixture.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/ObjectStorage/RequestSignature.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "QuvaSDK/Service/Network/ApiService.h"
#include "QuvaSDK/Service/Realtime/RealtimeSessionService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <system_error>

namespace orvina::emulator {
namespace {

using namespace std::chrono_literals;
using quva::ApiMethod;
using quva::QuvaError;
using quva::QuvaErrorCode;

// The emulator's configuration and the client side of the tests share these three values, so a
// token minted by the emulator can be verified here with the same secret and app id.
constexpr std::string_view kAppId = "emulator-test-app";
constexpr std::string_view kTokenSecret = "emulator-test-secret";
constexpr std::string_view kApiKey = "emulator-test-key";

// Each test gets an emulator of its own, so switches, sessions and recorded calls never carry over
// from one test to the next. Client coroutines run on the fixture's io context, which moves only
// while a test drives it, through await or by hand.
class EmulatorServiceTest : public testing::LoopbackHttpsTest {
 protected:
  // Static, because the initializer of the emulator member calls it while the fixture is still
  // being constructed. A test that needs a variant, such as a failing bot, changes a copy.
  static EmulatorConfig config() {
    EmulatorConfig made;
    made.apiKeys = {std::string(kApiKey)};
    made.rtcAppId = kAppId;
    made.roomTokenSecret = kTokenSecret;
    return made;
  }

  // Makes a new service on each call, over the one transport that has the emulator's authority.
  // Passing another key is how a test gets itself refused; the 10 s is the request timeout that
  // ends a stalled answer.
  std::shared_ptr<quva::ApiService> api(std::string key = std::string(kApiKey)) {
    return std::make_shared<quva::ApiService>(std::move(key), emulator.apiBaseUrl(), 10s, emulatorTransport);
  }

  // Turns a coroutine into a blocking call: it is started on io, io is run until the outcome is
  // there, and the result is returned or its exception thrown in the test body.
  template <class T>
  T await(boost::asio::awaitable<T> operation) {
    auto outcome = testing::start(io, std::move(operation));
    runUntilDone(outcome);
    // Comes before the value is read, since an operation that threw has left no value to move out.
    outcome->rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // For requests that must fail: gives back the QuvaError for the test to examine. An exception of
  // another type is not caught and fails the test by itself.
  QuvaError failureOf(boost::asio::awaitable<nlohmann::json> operation) {
    try {
      await(std::move(operation));
    } catch (const QuvaError& error) {
      return error;
    }
    // ADD_FAILURE marks the test failed without leaving the function, as an ASSERT would need a
    // void return type. The error returned next only lets the caller's remaining checks run.
    ADD_FAILURE() << "the request succeeded";
    return QuvaError(QuvaErrorCode::internalError, "the request succeeded");
  }

  // The envelope's data of one request; the coroutine keeps its service alive.
  static boost::asio::awaitable<nlohmann::json> requestWith(std::shared_ptr<quva::ApiService> service, ApiMethod method,
                                                            std::string path, std::optional<std::string> body) {
    // Path and body are parameters by value for the same reason as the service: an awaitable
    // starts only when it is awaited, after the temporaries given by the caller may be gone.
    co_return co_await service->request<nlohmann::json>(method, std::move(path), std::move(body));
  }
  // The usual way to make a raw REST request, with the configured key; tests of a refused key go
  // through requestWith and pass their own service.
  boost::asio::awaitable<nlohmann::json> call(ApiMethod method, std::string path,
                                              std::optional<std::string> body = std::nullopt) {
    return requestWith(api(), method, std::move(path), std::move(body));
  }

  // By default heartbeats wait in real time. The heartbeat test passes a sleeper driven by a
  // manual clock, so that it need not wait out an interval.
  quva::RealtimeSessionService sessionService(quva::RealtimeHeartbeatSleeper sleeper = quva::RealtimeHeartbeatSleeper::live()) {
    return quva::RealtimeSessionService(api(), io.get_executor(), std::move(sleeper), std::string(kAppId));
  }

  // Must stay declared before the transport, whose initializer asks the emulator for its authority
  // file; members are initialized in the order of declaration.
  QuvaEmulator emulator{config()};
  // Without the extra authority file the TLS handshake would fail, as the emulator's certificate
  // comes from an authority made for this run.
  std::shared_ptr<platform::CurlHttpTransport> emulatorTransport = [this] {
    platform::CurlHttpTransportOptions options;
    options.extraCaFile = emulator.authorityFile();
    return std::make_shared<platform::CurlHttpTransport>(options);
  }();
};

TEST_F(EmulatorServiceTest, SessionIsCreatedWithJoinInformationTheHubAcceptsHeartbeatedAndClosed) {
  auto service = sessionService();
  const quva::RealtimeSession session = await(service.createSession(quva::RealtimeModel::q2_1));
  ASSERT_TRUE(session.connection);
  EXPECT_EQ(session.status, "ACTIVE");
  const auto& connection = *session.connection;
  // The client and the bot take part in the same room, so they need different user ids.
  EXPECT_NE(connection.userID, connection.botName);
  // The token is checked against the very room and user named in the join information, so a token
  // minted for another pair would fail here. The result holds the expiry even when that has
  // passed, which is why the time is compared separately.
  const auto expiry = platform::rtc_loopback::verifyRoomToken(kTokenSecret, connection.token, kAppId,
                                                              connection.roomID, connection.userID);
  ASSERT_TRUE(expiry);
  EXPECT_GT(*expiry, std::chrono::system_clock::now());

  const auto alive = await(call(ApiMethod::PUT, "/session/" + session.id + "/heartbeat"));
  EXPECT_EQ(alive.at("status"), "ACTIVE");
  await(service.closeSession(session.id));
  // A closed session is still known: its heartbeat succeeds and reports the status and reason as
  // data, whereas an id that never existed is answered 404.
  const auto closed = await(call(ApiMethod::PUT, "/session/" + session.id + "/heartbeat"));
  EXPECT_EQ(closed.at("status"), "CLOSED");
  EXPECT_EQ(closed.at("closeReason"), SessionRegistry::kClientCloseReason);
}

// The service may send the join information as JSON text or as the object itself: the emulator
// answers the two in turn, and the SDK reads both.
TEST_F(EmulatorServiceTest, SessionsAlternateTheTwoFormsOfModelExtraAndTheSdkReadsBoth) {
  // The alternation starts afresh with each emulator, so the first session made here has the text
  // form and the second the object form. The raw requests show the form, which the SDK's session
  // type would hide.
  const auto first = await(call(ApiMethod::POST, "/session", R"({"model":"q2_1"})"));
  const auto second = await(call(ApiMethod::POST, "/session", R"({"model":"q2_1"})"));
  ASSERT_TRUE(first.at("modelExtra").is_string());
  ASSERT_TRUE(second.at("modelExtra").is_object());
  EXPECT_EQ(nlohmann::json::parse(first.at("modelExtra").get<std::string>()).at("rtc_app_id"), kAppId);
  EXPECT_EQ(second.at("modelExtra").at("rtc_app_id"), kAppId);
  auto service = sessionService();
  // Two sessions in a row meet both forms: after the two above, the third is text again and the
  // fourth an object. A single one would exercise only one of the SDK's two ways of reading.
  for (int i = 0; i < 2; ++i) {
    const quva::RealtimeSession session = await(service.createSession(quva::RealtimeModel::q2_1));
    EXPECT_TRUE(session.connection) << i;
  }
}

TEST_F(EmulatorServiceTest, RequestsWithoutAConfiguredKeyAreRefusedWith401) {
  const QuvaError error = failureOf(requestWith(api("wrong-key"), ApiMethod::GET, "/cos/sts", std::nullopt));
  EXPECT_EQ(error.code(), QuvaErrorCode::apiError);
  EXPECT_EQ(error.httpStatus(), 401);
  EXPECT_EQ(error.message(), "Invalid API key");
}

TEST_F(EmulatorServiceTest, UnknownSessionIsNotFound) {
  const QuvaError error = failureOf(call(ApiMethod::PUT, "/session/nope/heartbeat"));
  EXPECT_EQ(error.httpStatus(), 404);
}

TEST_F(EmulatorServiceTest, TemporaryCredentialsAndImageCheck) {
  const auto sts = await(call(ApiMethod::GET, "/cos/sts"));
  EXPECT_FALSE(sts.at("bucket").get<std::string>().empty());
  EXPECT_FALSE(sts.at("region").get<std::string>().empty());
  // Callers append the file name straight to the prefix, as the upload test below does, so the
  // separator has to be part of it.
  EXPECT_TRUE(sts.at("prefix").get<std::string>().ends_with("/"));
  for (const char* member : {"accessKeyId", "secretAccessKey", "sessionToken"}) {
    EXPECT_FALSE(sts.at("credentials").at(member).get<std::string>().empty()) << member;
  }
  const auto check = await(call(ApiMethod::POST, "/cos/image/check", R"({"url":"https://127.0.0.1/a.png"})"));
  EXPECT_EQ(check.at("safe"), true);
  EXPECT_EQ(check.at("url"), "https://127.0.0.1/a.png");
}

TEST_F(EmulatorServiceTest, UploadWithTheTemporaryCredentialThroughASignedPut) {
  const auto sts = await(call(ApiMethod::GET, "/cos/sts"));
  const auto& credentials = sts.at("credentials");
  const std::string key = sts.at("prefix").get<std::string>() + "1700000000123_abc_a.png";
  const std::string host = sts.at("endpoint").get<std::string>();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The signature covers the method, path and headers listed here, so they must equal those of the
  // request sent below. A different Content-Type in one of the two would make the signature
  // invalid.
  const platform::object_storage::SignableRequest signable{"PUT", "/" + key, {}, {{"Host", host}, {"Content-Type", "image/png"}}};
  platform::HttpRequest put{"PUT", "https://" + host + "/" + key, {{"Host", host}, {"Content-Type", "image/png"}}, "png"};
  // Added after the signable request was built, so the session token travels with the request but
  // is not among the signed headers.
  put.headers.push_back({"x-cos-security-token", credentials.at("sessionToken").get<std::string>()});
  // The signature is valid from 60 s before now to 900 s after it, a window of 960 s, so a start
  // taken slightly late or a slow transfer does not put the request outside it.
  put.headers.push_back({"Authorization", platform::object_storage::authorizationHeader(
                                              credentials.at("accessKeyId").get<std::string>(),
                                              credentials.at("secretAccessKey").get<std::string>(), {now - 60, now + 900},
                                              signable)});
  const auto stored = await(emulatorTransport->send(put));
  EXPECT_EQ(stored.statusCode, 200) << stored.body;
  // The download carries neither key nor signature: the object's URL is enough to read it back.
  const auto fetched = await(emulatorTransport->send({"GET", "https://" + host + "/" + key, {}, std::nullopt}));
  EXPECT_EQ(fetched.statusCode, 200);
  EXPECT_EQ(fetched.body, "png");
}

TEST_F(EmulatorServiceTest, HeartbeatLoopReportsAStatusOtherThanActive) {
  platform::ManualClock pause;
  auto service = sessionService(quva::RealtimeHeartbeatSleeper::every(pause));
  const auto session = await(service.createSession(quva::RealtimeModel::q2_1));
  // Set only after the session exists, so that creation succeeds as usual and the heartbeat is
  // what meets the changed status.
  emulator.switches().set(FailureSwitch::heartbeatInactive, true);

  // Shared between the test and the handler, which the heartbeat loop may hold beyond this scope;
  // it stays empty until an error is reported.
  auto reported = std::make_shared<std::optional<QuvaError>>();
  service.startHeartbeat(session.id, [reported](std::string, QuvaError error) -> boost::asio::awaitable<void> {
    *reported = std::move(error);
    co_return;
  });
  // Lets the loop run up to its first wait on the manual clock. Advancing the clock before that
  // wait exists could leave the loop waiting for an interval that has already been spent.
  testing::runUntilIdle(io);
  pause.advance(quva::RealtimeHeartbeatSleeper::kInterval);
  // The pause is on the manual clock, but the heartbeat request itself is real network traffic, so
  // this limit is in real time.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Handles one event at a time and stops as soon as the error is there. run_one_until returns 0
  // when the deadline passes or no work is left, and the assertion below then fails instead of the
  // test hanging.
  while (!*reported && io.run_one_until(deadline) > 0) {
  }
  ASSERT_TRUE(*reported);
  EXPECT_EQ((*reported)->code(), QuvaErrorCode::sessionError);
  EXPECT_EQ((*reported)->message(), "Session expired on the service");
}

TEST_F(EmulatorServiceTest, ExpiredTokenSwitchMintsTokensTheHubRefuses) {
  emulator.switches().set(FailureSwitch::tokenExpired, true);
  auto service = sessionService();
  const auto session = await(service.createSession(quva::RealtimeModel::q2_1));
  const auto expiry = platform::rtc_loopback::verifyRoomToken(kTokenSecret, session.connection->token, kAppId,
                                                              session.connection->roomID, session.connection->userID);
  // The token still verifies, so its signature, room and user are right; being in the past is the
  // one thing wrong with it.
  ASSERT_TRUE(expiry);
  EXPECT_LT(*expiry, std::chrono::system_clock::now());
}

// One row of the failure table: the switch to turn on, the request that meets it, and what the SDK
// must then report. The path is relative to the API's base path.
struct SwitchCase {
  const char* name;
  FailureSwitch failure;
  ApiMethod method;
  const char* path;
  std::optional<int> httpStatus;  // none: the transfer itself fails
  QuvaErrorCode code;
};

// Adds the table row to the fixture. Each row runs with a new emulator, so only its own switch is
// on.
class EmulatorFailureSwitchTest : public EmulatorServiceTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(EmulatorFailureSwitchTest, ClientSeesTheFailure) {
  const SwitchCase& failure = GetParam();
  emulator.switches().set(failure.failure, true);
  // Only the POST row needs a body, to be a proper session request; the GET rows go without.
  const std::optional<std::string> body = failure.method == ApiMethod::POST ? std::optional<std::string>(R"({"model":"q2.1"})")
                                                                            : std::nullopt;
  // A stall ends only at the client's own timeout, which counts the connection's handshake too: on a
  // loaded machine that alone may take seconds, and the request must reach the emulator before the
  // client gives up, so every case keeps the full 10 s.
  const QuvaError error = failureOf(requestWith(api(), failure.method, failure.path, body));
  EXPECT_EQ(error.code(), failure.code);
  EXPECT_EQ(error.httpStatus(), failure.httpStatus);
  // The record shows the same answer: none for a reset or a stall.
  const auto calls = emulator.calls().entries();
  ASSERT_FALSE(calls.empty());
  // The record holds the full path as received, so the base path is put in front of the row's
  // relative one.
  EXPECT_EQ(calls.back().path, std::string(EmulatorApi::kBasePath) + failure.path);
  // Both sides are optional: a row with 500 needs a recorded 500, and a row without a status needs
  // an entry that has none.
  EXPECT_EQ(calls.back().status, failure.httpStatus);
}

// The last argument turns each row's name into the end of the test's name, as in
// ClientSeesTheFailure/stsFails. GoogleTest requires these names to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Switches, EmulatorFailureSwitchTest,
    ::testing::Values(
        SwitchCase{"connection", FailureSwitch::connectionFailure, ApiMethod::POST, "/session", std::nullopt,
                   QuvaErrorCode::networkError},
        SwitchCase{"stsFails", FailureSwitch::stsFails, ApiMethod::GET, "/cos/sts", 500, QuvaErrorCode::apiError},
        // A stalled answer ends in the client's own request timeout (10 s of real time here).
        SwitchCase{"stsStalls", FailureSwitch::stsStalls, ApiMethod::GET, "/cos/sts", std::nullopt,
                   QuvaErrorCode::networkError}),
    [](const ::testing::TestParamInfo<SwitchCase>& param) { return std::string(param.param.name); });

TEST_F(EmulatorServiceTest, UnsafeImageSwitchAndControlEndpoint) {
  // Cuts the base URL down to scheme, host and port, because the control endpoints lie beside the
  // API's base path and not under it.
  const std::string origin = emulator.apiBaseUrl().substr(0, emulator.apiBaseUrl().find("/open/api/v1"));
  // Goes through the bare transport, since a control endpoint answers with a plain status, here
  // 204 without content, and not with the envelope that ApiService reads.
  platform::HttpRequest turnOn{"PUT", origin + "/emulator/switches/unsafe-image", {}, "on"};
  EXPECT_EQ(await(emulatorTransport->send(turnOn)).statusCode, 204);
  const auto check = await(call(ApiMethod::POST, "/cos/image/check", R"({"url":"https://127.0.0.1/a.png"})"));
  EXPECT_EQ(check.at("safe"), false);

  // A misspelt switch is refused, so a test script cannot believe it has turned on a failure that
  // does not exist.
  platform::HttpRequest unknown{"PUT", origin + "/emulator/switches/no-such-switch", {}, "on"};
  EXPECT_EQ(await(emulatorTransport->send(unknown)).statusCode, 400);
}

TEST_F(EmulatorServiceTest, BotEventRecordIsServedAfterTheSessionCloses) {
  const auto created = await(call(ApiMethod::POST, "/session", R"({"model":"q2.1"})"));
  const std::string id = created.at("sessionUid");
  await(call(ApiMethod::DELETE, "/session/" + id));
  const std::string origin = emulator.apiBaseUrl().substr(0, emulator.apiBaseUrl().find("/open/api/v1"));
  const auto answer = await(emulatorTransport->send({"GET", origin + "/emulator/sessions/" + id + "/events", {}, {}}));
  EXPECT_EQ(answer.statusCode, 200);
  // Nobody joined the room, so the record is empty, but it is there: an empty list with nothing
  // dropped for a closed session, against 404 for an unknown one.
  EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json({{"entries", nlohmann::json::array()}, {"dropped", 0}}));
  EXPECT_EQ(await(emulatorTransport->send({"GET", origin + "/emulator/sessions/unknown/events", {}, {}})).statusCode, 404);
}

TEST_F(EmulatorServiceTest, RestCallsAreServedWholeAndPerSessionAndUserFramesPerSession) {
  // Taken before the first request, and its counterpart after the last, so each recorded time must
  // lie between the two. The emulator runs in this process and the bounds are inclusive, so calls
  // within the same millisecond still pass.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto created = await(call(ApiMethod::POST, "/session", R"({"model":"q2.1"})"));
  const std::string id = created.at("sessionUid");
  await(call(ApiMethod::PUT, "/session/" + id + "/heartbeat"));
  // A refused call placed in the middle of the sequence: of the four requests made, the record
  // must hold the other three, in order and without a gap.
  EXPECT_EQ(failureOf(requestWith(api("wrong-key"), ApiMethod::GET, "/cos/sts", std::nullopt)).httpStatus(), 401);
  await(call(ApiMethod::DELETE, "/session/" + id));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();

  const std::string origin = emulator.apiBaseUrl().substr(0, emulator.apiBaseUrl().find("/open/api/v1"));
  // Sends the key with each request, because the call lists are given only to a caller who has
  // one.
  const auto get = [&](const std::string& path) {
    return await(emulatorTransport->send({"GET", origin + path, {{"X-Api-Key", std::string(kApiKey)}}, {}}));
  };
  const auto all = get("/emulator/calls");
  ASSERT_EQ(all.statusCode, 200);
  const auto calls = nlohmann::json::parse(all.body).at("calls");
  ASSERT_EQ(calls.size(), 3u) << calls.dump() << " (the call without a key is not kept)";
  const std::string base(EmulatorApi::kBasePath);
  // The last field says whether the entry names a session. Creation does too, although its path
  // holds no id: the entry gets the id from the session just made.
  const std::vector<std::tuple<std::string, std::string, int, bool>> expected = {
      {"POST", base + "/session", 200, true},
      {"PUT", base + "/session/" + id + "/heartbeat", 200, true},
      {"DELETE", base + "/session/" + id, 200, true}};
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const auto& [method, path, status, inSession] = expected[index];
    EXPECT_EQ(calls[index].at("method"), method) << index;
    EXPECT_EQ(calls[index].at("path"), path) << index;
    EXPECT_EQ(calls[index].at("status"), status) << index;
    EXPECT_EQ(calls[index].contains("sessionId"), inSession) << index;
    EXPECT_GE(calls[index].at("atMs").get<std::int64_t>(), before) << index;
    EXPECT_LE(calls[index].at("atMs").get<std::int64_t>(), after) << index;
  }

  // The session's own list therefore has all three calls, from the creation to the DELETE at index
  // 2, and can still be read after the session has closed.
  const auto mine = nlohmann::json::parse(get("/emulator/sessions/" + id + "/calls").body).at("calls");
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[2].at("method"), "DELETE");
  EXPECT_EQ(get("/emulator/sessions/unknown/calls").statusCode, 404);

  const auto frames = get("/emulator/sessions/" + id + "/frames");
  EXPECT_EQ(frames.statusCode, 200);
  EXPECT_EQ(nlohmann::json::parse(frames.body), nlohmann::json({{"frames", nlohmann::json::array()}, {"dropped", 0}}));
  EXPECT_EQ(get("/emulator/sessions/unknown/frames").statusCode, 404);
  // Four more control requests were made since the first listing, two of them answered 404;
  // comparing the whole body shows that none of them added an entry.
  EXPECT_EQ(get("/emulator/calls").body, all.body) << "the control endpoints are not recorded";
}

// Anyone on the machine may knock, but only calls that carry an API key or an issued storage
// credential are kept, so that knocking neither fills the record nor hides a session's calls; and the
// record, which names stored objects, is listed only to a caller with a key.
TEST_F(EmulatorServiceTest, OnlyAuthenticatedCallsAreKeptAndListedOnlyWithAKey) {
  const std::string origin = emulator.apiBaseUrl().substr(0, emulator.apiBaseUrl().find("/open/api/v1"));
  // Sends exactly the headers given and no key by default, unlike the SDK's service, which would
  // throw on these statuses instead of returning them.
  const auto send = [&](std::string method, const std::string& path, std::vector<platform::HttpHeader> headers = {}) {
    return await(emulatorTransport->send({std::move(method), origin + path, std::move(headers), std::nullopt}));
  };
  const std::vector<platform::HttpHeader> key = {{"X-Api-Key", std::string(kApiKey)}};
  // Each round tries four ways in: no key, a wrong key, a read of an object that does not exist,
  // and a PUT signed with an access key id that was never issued. After 20 rounds, 80 requests
  // have been answered and none may be in the record.
  for (int index = 0; index < 20; ++index) {
    EXPECT_EQ(send("GET", std::string(EmulatorApi::kBasePath) + "/cos/sts").statusCode, 401);
    EXPECT_EQ(send("GET", std::string(EmulatorApi::kBasePath) + "/cos/sts", {{"X-Api-Key", "guess"}}).statusCode, 401);
    EXPECT_EQ(send("GET", "/uploads/guess/a.png").statusCode, 404);
    // Shows that having an Authorization header is not enough to be recorded; the credential it
    // names must be one the emulator issued.
    EXPECT_EQ(send("PUT", "/uploads/guess/a.png", {{"Authorization", "q-sign-algorithm=sha1&q-ak=AKIDguess"}}).statusCode, 403);
  }
  EXPECT_TRUE(emulator.calls().entries().empty());

  const auto created = await(call(ApiMethod::POST, "/session", R"({"model":"q2.1"})"));
  const std::string id = created.at("sessionUid");
  // The control for the empty record above: a call with the right key is kept, and it is the first
  // entry.
  ASSERT_EQ(emulator.calls().entries().size(), 1u);
  EXPECT_EQ(send("GET", "/emulator/calls").statusCode, 401);
  EXPECT_EQ(send("GET", "/emulator/calls", {{"X-Api-Key", "guess"}}).statusCode, 401);
  EXPECT_EQ(send("GET", "/emulator/sessions/" + id + "/calls").statusCode, 401);
  EXPECT_EQ(send("GET", "/emulator/calls", key).statusCode, 200);
  EXPECT_EQ(send("GET", "/emulator/sessions/" + id + "/calls", key).statusCode, 200);
}

// A bot whose engine cannot get a thread: the session's creation is answered with an error envelope
// and the session closed; the emulator goes on, and the next session gets its bot.
TEST_F(EmulatorServiceTest, ASessionWhoseBotCannotStartIsAnswered503) {
  auto failing = config();
  // Shared, because the callback is copied along with the configuration and all copies must count
  // together; atomic, because the emulator may call it from a thread of its own.
  auto starts = std::make_shared<std::atomic<int>>(0);
  failing.makeBot = [starts](GenerationBot::Options options) {
    // fetch_add returns the count before the addition: 0 for the first bot, which throws, and 1
    // for the second, which is started as usual.
    if (starts->fetch_add(1) == 0) {
      // The same error that std::thread throws when the system has no thread to give, so no real
      // shortage is needed.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    return GenerationBot::start(std::move(options));
  };
  // A second emulator beside the fixture's. It has its own authority and address, so the fixture's
  // transport and api() cannot be used, and its record holds only the calls made here.
  QuvaEmulator starved(failing);
  platform::CurlHttpTransportOptions options;
  options.extraCaFile = starved.authorityFile();
  const auto transport = std::make_shared<platform::CurlHttpTransport>(options);
  const auto starvedApi = std::make_shared<quva::ApiService>(std::string(kApiKey), starved.apiBaseUrl(), 10s, transport);
  quva::RealtimeSessionService service(starvedApi, io.get_executor(), quva::RealtimeHeartbeatSleeper::live(),
                                       std::string(kAppId));

  // Adapts createSession to the awaitable of JSON that failureOf takes; the empty JSON is reached
  // only if creation succeeds. The reference stays valid because failureOf runs the coroutine to
  // its end before it returns.
  const QuvaError error = failureOf([](quva::RealtimeSessionService& sessions) -> boost::asio::awaitable<nlohmann::json> {
    co_await sessions.createSession(quva::RealtimeModel::q2_1);
    co_return nlohmann::json();
  }(service));
  EXPECT_EQ(error.httpStatus(), 503);
  EXPECT_EQ(error.message(), "The session could not be started");
  const auto record = starved.calls().entries();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].status, 503);
  // A creation that failed is recorded under no session, whereas a successful one carries the new
  // session's id.
  EXPECT_FALSE(record[0].sessionId);

  const quva::RealtimeSession session = await(service.createSession(quva::RealtimeModel::q2_1));
  EXPECT_EQ(session.status, "ACTIVE");
  // The second creation goes through the same callback, so a registered bot shows that the first
  // failure did not stop later sessions from getting theirs.
  EXPECT_NE(starved.bot(session.id), nullptr);
}

}  // namespace
}  // namespace orvina::emulator
