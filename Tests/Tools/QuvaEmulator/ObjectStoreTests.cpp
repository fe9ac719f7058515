// Signed puts into the emulator's object store, with the signer the SDK uploads with.

#include "QuvaEmulator/EmulatorApi.h"
#include "QuvaEmulator/ObjectStore.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/ObjectStorage/RequestSignature.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvina::emulator {
namespace {

namespace signing = platform::object_storage;
using loopback::RecordedRequest;
using loopback::ScriptedResponse;

constexpr std::int64_t kNow = 1'700'000'000;

class ObjectStoreTest : public ::testing::Test {
 protected:
  ObjectStoreTest() {
    store.issue({"AKID1", "secret-1", "token-1", "uploads/p1/"});
  }

  // A put signed over Host and Content-Type, as the upload client signs it.
  RecordedRequest signedPut(const std::string& key, signing::KeyTime keyTime = {kNow - 60, kNow + 900},
                            const std::string& secret = "secret-1", const std::string& token = "token-1",
                            const std::string& accessKeyId = "AKID1") const {
    const loopback::HeaderFields signedHeaders = {{"Host", "127.0.0.1:4443"}, {"Content-Type", "image/png"}};
    const signing::SignableRequest signable{"PUT", "/" + key, {}, {signedHeaders.begin(), signedHeaders.end()}};
    RecordedRequest request{"PUT", "/" + signing::percentEncode(key), signedHeaders, "png-bytes"};
    request.headers.emplace_back("Authorization", signing::authorizationHeader(accessKeyId, secret, keyTime, signable));
    request.headers.emplace_back(std::string(ObjectStore::kSecurityTokenHeader), token);
    return request;
  }

  static std::string errorCode(const ScriptedResponse& response) {
    const auto start = response.body.find("<Code>");
    const auto end = response.body.find("</Code>");
    if (start == std::string::npos || end == std::string::npos) return {};
    return response.body.substr(start + 6, end - start - 6);
  }

  platform::ManualClock clock{platform::Clock::TimePoint{},
                              platform::Clock::WallTime{std::chrono::seconds(kNow)}};
  FailureSwitches switches;
  ObjectStore store{"quva-emulator", switches, clock, true};
};

TEST_F(ObjectStoreTest, SignedPutIsStoredAndServed) {
  const auto answer = store.handle(signedPut("uploads/p1/a b.png"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto etag = RecordedRequest{"", "", answer.headers, ""}.header("ETag");
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_EQ(RecordedRequest({"", "", answer.headers, ""}).header("Location"), "https://127.0.0.1:4443/uploads/p1/a%20b.png");

  const auto served = store.handle({"GET", "/uploads/p1/a%20b.png", {}, ""});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content(), "png-bytes");
  EXPECT_EQ(store.handle({"GET", "/uploads/p1/missing.png", {}, ""}).status, 404);
  // Keys are names in a table, never paths.
  EXPECT_EQ(store.handle({"GET", "/..%2F..%2Fetc%2Fpasswd", {}, ""}).status, 404);
}

TEST_F(ObjectStoreTest, RefusedPutsAnswer403WithAnXmlError) {
  struct Case {
    const char* name;
    RecordedRequest request;
    const char* code;
  };
  auto tampered = signedPut("uploads/p1/a.png");
  tampered.headers[1].second = "image/jpeg";  // a signed header changed after signing
  auto unsigned_ = signedPut("uploads/p1/a.png");
  unsigned_.headers.erase(unsigned_.headers.begin() + 2);
  const Case cases[] = {
      {"wrong secret", signedPut("uploads/p1/a.png", {kNow - 60, kNow + 900}, "other"), "SignatureDoesNotMatch"},
      {"tampered header", tampered, "SignatureDoesNotMatch"},
      {"no authorization", unsigned_, "AccessDenied"},
      {"wrong token", signedPut("uploads/p1/a.png", {kNow - 60, kNow + 900}, "secret-1", "token-2"), "InvalidToken"},
      {"expired key time", signedPut("uploads/p1/a.png", {kNow - 900, kNow - 1}), "AccessDenied"},
      {"key time not yet valid", signedPut("uploads/p1/a.png", {kNow + 10, kNow + 900}), "AccessDenied"},
      {"outside the prefix", signedPut("uploads/p2/a.png"), "AccessDenied"},
  };
  for (const auto& c : cases) {
    const auto answer = store.handle(c.request);
    EXPECT_EQ(answer.status, 403) << c.name;
    EXPECT_EQ(errorCode(answer), c.code) << c.name;
    EXPECT_TRUE(answer.body.starts_with("<?xml")) << c.name;
    EXPECT_EQ(answer.body.find("secret-1"), std::string::npos) << c.name;
  }
  EXPECT_EQ(store.handle({"GET", "/uploads/p1/a.png", {}, ""}).status, 404) << "nothing refused was stored";
}

TEST_F(ObjectStoreTest, KeysWithEmptyOrDotSegmentsAreRefused) {
  // Each signed for its own key, as a holder of the credential can.
  const char* keys[] = {"uploads/p1/../p2/x.png", "uploads/p1/./x.png", "uploads/p1//x.png", "uploads/p1/",
                        "uploads/p1/x/.."};
  for (const char* key : keys) {
    const auto answer = store.handle(signedPut(key));
    EXPECT_EQ(answer.status, 400) << key;
    EXPECT_EQ(errorCode(answer), "InvalidURI") << key;
  }
  auto encodedDots = signedPut("uploads/p1/x.png");
  encodedDots.target = "/uploads/p1/%2E%2E/p2/x.png";
  EXPECT_EQ(store.handle(encodedDots).status, 400);
  EXPECT_EQ(store.objectBytes("uploads/p2/x.png"), std::nullopt);
  EXPECT_EQ(store.handle(signedPut("uploads/p1/..x/.y.png")).status, 200) << "dots inside a name are fine";
}

TEST_F(ObjectStoreTest, TheKeyTimeStaysWithinTheCredentialsValidity) {
  IssuedCredential shortLived{"AKID1", "secret-1", "token-1", "uploads/p1/",
                              std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 600))};
  store.issue(shortLived);
  EXPECT_EQ(store.handle(signedPut("uploads/p1/a.png", {kNow - 60, kNow + 900})).status, 403);
  EXPECT_EQ(store.handle(signedPut("uploads/p1/a.png", {kNow + 60, kNow})).status, 403) << "end before start";
  EXPECT_EQ(store.handle(signedPut("uploads/p1/a.png", {kNow - 60, kNow + 600})).status, 200);
}

// A key time may start a little before the credential's issue (clients allow for skew), not from
// any time at all.
TEST_F(ObjectStoreTest, TheKeyTimeStartsNoEarlierThanTheLeewayBeforeTheIssue) {
  const auto issuedAt = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  store.issue({"AKID1", "secret-1", "token-1", "uploads/p1/",
               std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 1800)), issuedAt});
  const auto leeway = ObjectStore::kKeyTimeLeeway.count();
  struct Case {
    const char* name;
    signing::KeyTime keyTime;
    int status;
  };
  const Case cases[] = {
      {"from the epoch", {0, kNow + 900}, 403},
      {"just before the leeway", {kNow - leeway - 1, kNow + 900}, 403},
      {"at the leeway", {kNow - leeway, kNow + 900}, 200},
      {"as the clients sign", {kNow - 60, kNow + 1500}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(store.handle(signedPut("uploads/p1/a.png", c.keyTime)).status, c.status) << c.name;
}

// A credential from the API is good for its lifetime only: a put signed within it is refused once
// the lifetime has passed.
TEST_F(ObjectStoreTest, CredentialsFromTheApiExpireAfterTheirLifetime) {
  SessionRegistry sessions(clock);
  EmulatorApi::Options options;
  options.apiKeys = {"key"};
  options.credentialLifetime = std::chrono::seconds(1800);
  EmulatorApi api(options, sessions, store, switches, clock);
  const auto answer = api.handle({"GET", "/open/api/v1/cos/sts", {{"X-Api-Key", "key"}}, ""});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto data = nlohmann::json::parse(answer.body).at("data");
  const auto& credentials = data.at("credentials");
  const std::string key = data.at("prefix").get<std::string>() + "a.png";
  auto putAt = [&](std::int64_t at) {
    clock.advance(platform::Clock::WallTime{std::chrono::seconds(at)} - clock.wallNow());
    return store.handle(signedPut(key, {kNow + 1700, kNow + 1800}, credentials.at("secretAccessKey"),
                                  credentials.at("sessionToken"), credentials.at("accessKeyId")));
  };
  EXPECT_EQ(putAt(kNow + 1800).status, 200);
  const auto late = putAt(kNow + 1801);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(errorCode(late), "ExpiredToken");
}

TEST_F(ObjectStoreTest, PutSwitchesFailOrStall) {
  switches.set(FailureSwitch::putFails, true);
  EXPECT_EQ(store.handle(signedPut("uploads/p1/a.png")).status, 500);
  switches.set(FailureSwitch::putStalls, true);
  EXPECT_EQ(store.handle(signedPut("uploads/p1/a.png")).action, ScriptedResponse::Action::stall);
}

// A store with room for three objects of one-letter names, each put coming once the ones before are
// past their hold: a put that would pass the bound drops objects first among those only closed
// sessions read, then among those no session read, the oldest first within each, and never one an
// open session read.
TEST_F(ObjectStoreTest, APutBeyondTheBoundDropsClosedSessionsObjectsFirst) {
  const auto cost = std::string("uploads/p1/a.png").size() + std::string("png-bytes").size() + ObjectStore::kObjectOverheadBytes;
  ObjectStore bounded{"quva-emulator", switches, clock, false, 3 * cost};
  bounded.issue({"AKID1", "secret-1", "token-1", "uploads/p1/"});
  const auto put = [&](char name) {
    clock.advance(ObjectStore::kUnclaimedHold);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    return bounded.handle(signedPut("uploads/p1/" + std::string(1, name) + ".png", {now - 60, now + 900})).status == 200;
  };
  const auto held = [&] {
    std::string names;
    for (const char name : std::string("abcdefgh")) {
      if (bounded.objectBytes("uploads/p1/" + std::string(1, name) + ".png")) names.push_back(name);
    }
    return names;
  };
  ASSERT_TRUE(put('a') && put('b') && put('c'));
  ASSERT_TRUE(bounded.objectForSession("/uploads/p1/a.png", "closing").bytes);
  ASSERT_TRUE(bounded.objectForSession("https://127.0.0.1:4443/uploads/p1/c.png", "open").bytes);
  bounded.sessionClosed("closing");
  const struct {
    char put;
    const char* held;
  } steps[] = {{'d', "bcd"}, {'e', "cde"}, {'f', "cef"}, {'g', "cfg"}};
  for (const auto& step : steps) {
    ASSERT_TRUE(put(step.put));
    EXPECT_EQ(held(), step.held) << "after putting " << step.put;
    EXPECT_LE(bounded.storedBytes(), 3 * cost);
  }
  bounded.sessionClosed("open");
  ASSERT_TRUE(put('h'));
  EXPECT_EQ(held(), "fgh");
}

// Neither an object an open session's bot read nor a fresh upload whose start may still come is
// dropped to make room: a put that finds no other room is refused with a clear error and drops
// nothing. A fresh object waits for its start kUnclaimedHold, after which it may go.
TEST_F(ObjectStoreTest, APutThatFindsNoRoomIsRefusedAndDropsNothingASessionNeeds) {
  const auto cost = std::string("uploads/p1/a.png").size() + std::string("png-bytes").size() + ObjectStore::kObjectOverheadBytes;
  ObjectStore bounded{"quva-emulator", switches, clock, false, 3 * cost};
  bounded.issue({"AKID1", "secret-1", "token-1", "uploads/p1/"});
  const auto put = [&](char name) { return bounded.handle(signedPut("uploads/p1/" + std::string(1, name) + ".png")); };
  const auto held = [&] {
    std::string names;
    for (const char name : std::string("abcdef")) {
      if (bounded.objectBytes("uploads/p1/" + std::string(1, name) + ".png")) names.push_back(name);
    }
    return names;
  };
  ASSERT_EQ(put('a').status, 200);
  ASSERT_TRUE(bounded.objectForSession("uploads/p1/a.png", "open").bytes);
  ASSERT_EQ(put('b').status, 200);
  ASSERT_EQ(put('c').status, 200);  // a user's fresh reference, its start still to come

  const auto refused = put('d');
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(errorCode(refused), "SlowDown");
  EXPECT_EQ(held(), "abc");
  EXPECT_EQ(bounded.objectForSession("uploads/p1/c.png", "another").bytes->size(), std::string("png-bytes").size());

  clock.advance(ObjectStore::kUnclaimedHold);
  EXPECT_EQ(put('d').status, 200) << "b was never read within its hold";
  EXPECT_EQ(held(), "acd");
  EXPECT_EQ(put('e').status, 503) << "a and c are open sessions', d is fresh";
  bounded.sessionClosed("open");
  EXPECT_EQ(put('e').status, 200);
  EXPECT_EQ(held(), "cde");
}

// What a session's bot learns of a reference: the bytes when held; else whether it names an upload
// (a key within an issued credential's prefix), which the store no longer holds or never did.
TEST_F(ObjectStoreTest, ASessionLearnsWhetherAReferenceNamesAnUploadItDoesNotHold) {
  ASSERT_EQ(store.handle(signedPut("uploads/p1/a.png")).status, 200);
  struct Case {
    const char* reference;
    bool held;
    bool namesUpload;
  } const cases[] = {
      {"https://127.0.0.1:4443/uploads/p1/a.png", true, true},
      {"https://127.0.0.1:4443/uploads/p1/gone.png", false, true},
      {"reference-2.png", false, false},
      {"https://cdn.example/ref/1.png", false, false},
  };
  for (const auto& c : cases) {
    const auto found = store.objectForSession(c.reference, "s");
    EXPECT_EQ(bool(found.bytes), c.held) << c.reference;
    EXPECT_EQ(found.namesUpload, c.namesUpload) << c.reference;
  }
}

// A download shares the stored bytes (no copy per answer), and keeps them while it is written even
// when the object is dropped meanwhile.
TEST_F(ObjectStoreTest, DownloadsShareTheStoredBytes) {
  ASSERT_EQ(store.handle(signedPut("uploads/p1/a.png")).status, 200);
  const auto first = store.handle({"GET", "/uploads/p1/a.png", {}, ""});
  const auto second = store.handle({"GET", "/uploads/p1/a.png", {}, ""});
  ASSERT_TRUE(first.sharedBody);
  EXPECT_EQ(first.sharedBody, second.sharedBody);
  EXPECT_TRUE(first.body.empty());
  ASSERT_EQ(store.handle(signedPut("uploads/p1/a.png")).status, 200);  // replaced
  EXPECT_EQ(first.content(), "png-bytes");
  EXPECT_NE(store.handle({"GET", "/uploads/p1/a.png", {}, ""}).sharedBody, first.sharedBody);
}

}  // namespace
}  // namespace orvina::emulator
