// The transfer layer: its rules as tables, and puts and downloads over real HTTPS to a scripted
// loopback server.

#include "QuvaSDK/Foundation/Storage/StorageErrorMessages.h"
#include "QuvaSDK/Foundation/Storage/StorageFormat.h"
#include "QuvaSDK/Foundation/Storage/StorageManager.h"
#include "QuvaSDK/Foundation/Storage/StorageUploadLog.h"

#include "Support/LoopbackHttpsFixture.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"
#include "Support/TestFolders.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Task.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/ObjectStorage/RequestSignature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::loopback::ScriptedResponse;
using quva::testing::expectQuvaError;
namespace signing = orvina::platform::object_storage;

// Upload tests sign with this value through configurationFor, and the put test both recomputes the
// signature from it and searches the received request for it, so the two uses must share one
// constant.
constexpr std::string_view kSecret = "SECRET-never-on-the-wire";

// Fields are filled by position: bucket, region, endpoint, then the credential's key id, secret
// and session token. An empty endpoint makes resolveObjectURL build the address from bucket and
// region.
StorageConfiguration configurationFor(std::string endpoint) {
  return {"quva-test", "ap-test", std::move(endpoint), {"AKID-1", std::string(kSecret), "TOKEN-1"}};
}

// Each row breaks one input, except the region row, which also has an empty key. That row expects
// the region message, which pins the region check ahead of the key check.
TEST(StorageTransferRulesTest, ValidationRefusesInOrder) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "transfer-source.bin";
  // The unnamed stream is destroyed at the end of the statement, so the byte is flushed and the
  // file closed before validation looks at it.
  std::ofstream(file) << "x";
  const auto data = StorageUploadSource::data("x");
  const auto good = configurationFor("");
  struct Case {
    const char* name;
    StorageUploadSource source;
    std::string key;
    std::string contentType;
    StorageConfiguration configuration;
    std::string_view message;
  };
  // Works on a copy of the good configuration, so a change made for one row cannot leak into the
  // next.
  auto with = [&](auto change) {
    auto changed = good;
    change(changed);
    return changed;
  };
  // The three file rows share one message: a missing path, a folder, and a device that exists but
  // has no end to read to. Existence alone is therefore not enough for a file source.
  const Case cases[] = {
      {"underscore in bucket", data, "k", "image/png", with([](auto& c) { c.bucket = "my_bucket"; }), storage_messages::kBucketInvalid},
      {"blank in bucket", data, "k", "image/png", with([](auto& c) { c.bucket = "my bucket"; }), storage_messages::kBucketInvalid},
      {"bad region before bad key", data, "", "image/png", with([](auto& c) { c.region = "ap/x"; }), storage_messages::kRegionInvalid},
      {"blank key", data, " \n", "image/png", good, storage_messages::kObjectKeyInvalid},
      {"blank content type", data, "k", "  ", good, storage_messages::kContentTypeEmpty},
      {"no token", data, "k", "image/png", with([](auto& c) { c.credential.sessionToken = " "; }), storage_messages::kCredentialIncomplete},
      {"missing file", StorageUploadSource::file(file.string() + ".missing"), "k", "image/png", good, storage_messages::kUploadFileUnavailable},
      {"folder", StorageUploadSource::file(file.parent_path()), "k", "image/png", good, storage_messages::kUploadFileUnavailable},
      {"endless device", StorageUploadSource::file("/dev/zero"), "k", "image/png", good, storage_messages::kUploadFileUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectQuvaError([&] { StorageManager::validateUpload(c.source, c.key, c.contentType, c.configuration); },
                    QuvaErrorCode::uploadError, c.message);
  }
  // The accepted case: blanks around the bucket are tolerated while a blank inside it was refused
  // above, and dots, digits and hyphens pass. There is no assertion because an exception leaving
  // the test body already fails it.
  StorageManager::validateUpload(StorageUploadSource::file(file), "k", "image/png",
                                 with([](auto& c) { c.bucket = "  quva.test-1 "; }));
}

TEST(StorageTransferRulesTest, EndpointsAreNormalised) {
  struct Case {
    const char* endpoint;
    bool preservePath;
    const char* expected;  // nullptr: "Storage endpoint is invalid"
  };
  // A missing scheme becomes https, and surrounding blanks, query and fragment are dropped. The
  // bucket is put in front of a host starting with "cos." in either case, while the host's own
  // spelling is kept; the IP address and the storage host get no prefix. The path survives only
  // with preservePath, so "/base/" stays in the third row and "/base?x=1#f" shrinks to "/" in the
  // second.
  const Case cases[] = {
      {"127.0.0.1:9000", false, "https://127.0.0.1:9000/"},
      {" cos.ap-test.example.com/base?x=1#f ", false, "https://quva-test.cos.ap-test.example.com/"},
      {"https://COS.ap-test.example.com/base/", true, "https://quva-test.COS.ap-test.example.com/base/"},
      {"http://storage.example.com/a", true, "http://storage.example.com/a"},
      {"ftp://storage.example.com", false, nullptr},
      {"https://", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    if (c.expected == nullptr) {
      expectQuvaError([&] { StorageManager::normalizedEndpoint(c.endpoint, "quva-test", c.preservePath); },
                      QuvaErrorCode::uploadError, storage_messages::kEndpointInvalid);
    } else {
      EXPECT_EQ(StorageManager::normalizedEndpoint(c.endpoint, "quva-test", c.preservePath), c.expected);
    }
  }
}

TEST(StorageTransferRulesTest, ObjectUrlsKeysAndTags) {
  struct Case {
    const char* name;
    std::optional<std::string> location;
    const char* endpoint;
    const char* expected;
  };
  // A location is used when it carries a scheme or starts with "//"; the latter gets https, and an
  // existing %20 is not escaped a second time. Otherwise the address is built from the endpoint
  // and the encoded key: "cdn/k" is ignored, and "a b/c" is appended to "/base/" as "a%20b/c".
  const Case cases[] = {
      {"scheme-relative location", " //cdn.example.com/k ", "", "https://cdn.example.com/k"},
      {"http location as it came", "http://cdn.example.com/a%20b", "", "http://cdn.example.com/a%20b"},
      {"no location, default address", std::nullopt, "", "https://quva-test.cos.ap-test.storage.example/a%20b/c"},
      {"scheme-less location, endpoint with path", "cdn/k", "https://127.0.0.1:9/base/", "https://127.0.0.1:9/base/a%20b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorageManager::resolveObjectURL(c.location, configurationFor(c.endpoint), "a b/c", "storage.example"),
              c.expected)
        << c.name;
  }
  // Slashes stay as separators, including a doubled one, while other reserved characters are
  // escaped byte by byte: "é" is two bytes in UTF-8 and so gives two escapes.
  EXPECT_EQ(StorageManager::encodeObjectKey("up/a b+#?.png"), "up/a%20b%2B%23%3F.png");
  EXPECT_EQ(StorageManager::encodeObjectKey("a//b/é"), "a//b/%C3%A9");
  // The byte 0xFF cannot occur in UTF-8, so this key has no valid encoding and is refused instead
  // of being sent altered.
  expectQuvaError([] { StorageManager::encodeObjectKey("bad\xff"); }, QuvaErrorCode::uploadError,
                  storage_messages::kObjectKeyNotEncodable);

  // The order of the requested names decides, not the order of the headers, and spelling is
  // compared exactly. "Etag" matches neither header, so the first call moves on to "ETag" and
  // finds the second header; a match ignoring case would have returned "lower".
  const std::vector<orvina::platform::HttpHeader> headers = {{"etag", "lower"}, {"ETag", "\"upper\""}};
  EXPECT_EQ(StorageManager::headerValue({"Etag", "ETag", "etag"}, headers), "\"upper\"");
  EXPECT_EQ(StorageManager::headerValue({"Etag", "etag"}, headers), "lower");
  EXPECT_EQ(StorageManager::headerValue({"Location"}, headers), std::nullopt);
}

TEST(StorageTransferRulesTest, RecordTexts) {
  // The values sit on both sides of each unit change. The unit is chosen before rounding, so
  // 1048575 bytes is still below a megabyte and prints as 1024.0 KB.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}};
  for (const auto& [count, text] : sizes) EXPECT_EQ(storage_format::byteCount(count), text);
  // Fractions of a millisecond are cut off, not rounded: 999.999 ms stays 999 ms and does not tip
  // over into seconds.
  EXPECT_EQ(storage_format::duration(999ms + 999us), "999 ms");
  EXPECT_EQ(storage_format::duration(1000ms), "1.00 s");
  EXPECT_EQ(storage_format::duration(61'237ms), "61.24 s");
  EXPECT_EQ(storage_format::resolution(640, 480), "640 × 480");
  // One zero side is enough to make the size count as unknown.
  EXPECT_EQ(storage_format::resolution(0, 480), "--");

  // The capture has to exist before the record is written. The expected vector holds a single
  // string, so all five lines must reach the sink as one record, which keeps other log output from
  // landing between them.
  quva::testing::ScopedLogCapture logs(QuvaLoggerOption::business, QuvaEnvironment::china);
  logPutFailure(orvina::platform::PlatformError("ObjectStorage", 500, "refused"), 1234ms);
  EXPECT_EQ(logs.sink->texts(), std::vector<std::string>{
                                    "[Quva][Storage] 上传失败 (Upload Failed)\n"
                                    "[Quva][Storage] ├─ 错误域：ObjectStorage\n"
                                    "[Quva][Storage] ├─ 错误码：500\n"
                                    "[Quva][Storage] ├─ 错误信息：refused\n"
                                    "[Quva][Storage] └─ 耗时：1.23 s"});
}

// Runs the manager's coroutines against the scripted server from the base fixture. Responses are
// queued first, then run drives the operation to its end, and the test inspects the outcome and
// the requests received.
class StorageTransferTest : public orvina::testing::LoopbackHttpsTest {
 protected:
  // Pumps io until the operation has finished. A failure is kept in the outcome instead of being
  // thrown here, so tests choose between rethrow for expected success and failureOf for expected
  // errors.
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(io, std::move(operation));
    runUntilDone(outcome);
    return outcome;
  }

  template <class T>
  static QuvaError failureOf(const orvina::testing::Outcome<T>& outcome) {
    return quva::testing::quvaErrorOf(outcome.error);
  }

  // Reads in binary mode so bytes compare unchanged. A file that cannot be opened yields an empty
  // string, the same as an empty file.
  static std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay above manager: members are initialised in declaration order, and the manager's
  // initialiser passes this clock twice.
  orvina::platform::ManualClock clock;
  std::shared_ptr<StorageManager> manager = std::make_shared<StorageManager>(transport, clock, clock);
  // Has to start out empty, because the redirect test counts the entries left in it.
  std::filesystem::path folder = orvina::testing::freshTestFolder("storage-transfer");
};

TEST_F(StorageTransferTest, APutIsSignedReportsItsProgressAndKeepsTheSecretOffTheWire) {
  auto answer = ScriptedResponse::withStatus(200);
  // The blanks around the value must be trimmed while the quotes stay, since they are part of the
  // tag. No Location is sent, so the result's address has to come from the endpoint and the key.
  answer.headers = {{"ETag", "  \"abc\"  "}};
  server.enqueue(answer);
  // 200 * 1024 is 204800 bytes, the same number that appears as Content-Length in the signed
  // request below.
  const std::string payload(200 * 1024, 'p');
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  std::mutex lock;
  // The blank, "+" and "#" make the raw key differ from its encoded form, so the checks below can
  // tell which of the two is used where.
  const std::string key = "uploads/1_id_a b+#.png";
  const auto outcome = run(manager->upload(StorageUploadSource::data(payload), key, "image/png",
                                           configurationFor(server.origin()), [&](std::int64_t sent, std::int64_t total) {
                                             std::lock_guard guard(lock);
                                             reports.emplace_back(sent, total);
                                           }));
  outcome->rethrow();
  EXPECT_EQ(outcome->value->url, server.origin() + "/uploads/1_id_a%20b%2B%23.png");
  EXPECT_EQ(outcome->value->objectKey, key);
  EXPECT_EQ(outcome->value->etag, "\"abc\"");

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(std::int64_t(payload.size()), std::int64_t(payload.size())));
  // Strictly greater, so a repeated count fails as well as a step backwards.
  for (std::size_t index = 1; index < reports.size(); ++index) EXPECT_GT(reports[index].first, reports[index - 1].first);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto put = server.requests()[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/uploads/1_id_a%20b%2B%23.png");
  EXPECT_EQ(put.header("x-cos-security-token"), "TOKEN-1");
  const auto authorization = signing::parseAuthorization(put.header("Authorization"));
  ASSERT_TRUE(authorization);
  EXPECT_EQ(authorization->accessKeyId, "AKID-1");
  // The session token travels in its own header but is not among the signed ones.
  EXPECT_EQ(authorization->headerList, (std::vector<std::string>{"content-length", "content-type", "host"}));
  // The time is read after the upload, so the expected window matches only because nothing has
  // moved the manual clock. It opens 60 seconds before now and closes 1500 seconds after.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  EXPECT_EQ(authorization->keyTime, std::to_string(now - 60) + ";" + std::to_string(now + 1500));
  // The signature covers the path with the raw key, although the request line carries the encoded
  // one. Host is taken from the received request because it contains the server's port.
  const signing::SignableRequest signable{
      "PUT", "/" + key, {}, {{"Host", put.header("Host")}, {"Content-Type", "image/png"}, {"Content-Length", "204800"}}};
  EXPECT_EQ(authorization->signature, signing::signRequest(kSecret, authorization->keyTime, signable));
  // Joins the request line, body and header names and values, so the secret would be found in
  // whichever of them it appeared.
  std::string wire = put.method + put.target + put.body;
  for (const auto& [name, value] : put.headers) wire += name + value;
  EXPECT_EQ(wire.find(kSecret), std::string::npos);
}

TEST_F(StorageTransferTest, PlainHttpOutsideLoopbackIsRefusedBeforeAnythingIsSent) {
  // normalizedEndpoint accepts a plain http address on this same host, as its table shows, so the
  // refusal tested here is an additional rule of the upload path.
  const auto outcome = run(manager->upload(StorageUploadSource::data("x"), "k", "image/png",
                                           configurationFor("http://storage.example.com"), {}));
  const auto error = failureOf(*outcome);
  EXPECT_EQ(error.code(), QuvaErrorCode::uploadError);
  EXPECT_EQ(error.message(), storage_messages::kEndpointInvalid);

  // Loopback may be plain http: the server refuses to speak it, which is a transfer failure.
  const auto loopback = run(manager->upload(StorageUploadSource::data("x"), "k", "image/png",
                                            configurationFor("http://127.0.0.1:" + std::to_string(server.port())), {}));
  EXPECT_NE(failureOf(*loopback).message(), storage_messages::kEndpointInvalid);
}

TEST_F(StorageTransferTest, ADownloadFollowsARedirectAndReplacesTheDestinationWhole) {
  // Answers are queued in the order the requests will arrive: the first sends the client from
  // /moved to /file on the same server, the second delivers the content.
  auto redirect = ScriptedResponse::withStatus(302);
  redirect.headers = {{"Location", "/file"}};
  server.enqueue(redirect);
  auto file = ScriptedResponse::withStatus(200);
  file.body = std::string(300 * 1024, 'n');
  file.chunked = true;  // no length: totals are 0 until the end
  server.enqueue(file);

  const auto destination = folder / "picture.bin";
  std::ofstream(destination) << "old";
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  std::vector<std::string> seenMeanwhile;
  std::mutex lock;
  const auto outcome = run(manager->download(server.origin() + "/moved", destination, [&](std::int64_t done, std::int64_t total) {
    std::lock_guard guard(lock);
    reports.emplace_back(done, total);
    // Reads the destination during the transfer, at the first report. Finding "old" there shows
    // that incoming bytes are collected elsewhere and the file is replaced only later.
    if (reports.size() == 1) seenMeanwhile.push_back(contentOf(destination));
  }));
  outcome->rethrow();
  EXPECT_EQ(outcome->value->byteCount, 300 * 1024);
  EXPECT_EQ(contentOf(destination), file.body);
  // Needs at least one report with an unknown total plus the closing one, which carries 307200 for
  // both numbers; the loop below stops short of that last report.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back(), std::make_pair(std::int64_t(300 * 1024), std::int64_t(300 * 1024)));
  for (std::size_t index = 0; index + 1 < reports.size(); ++index) EXPECT_EQ(reports[index].second, 0);
  EXPECT_EQ(seenMeanwhile, std::vector<std::string>{"old"});
  EXPECT_EQ(server.requests().size(), 2u);
  // Nothing is left beside the destination.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST_F(StorageTransferTest, RefusedDownloadsLeaveEverythingAsItWas) {
  auto missing = ScriptedResponse::withStatus(404);
  missing.body = std::string(4096, 'e');
  server.enqueue(missing);
  const auto kept = folder / "kept.bin";
  std::ofstream(kept) << "kept";
  int reports = 0;
  // The error page has a 4096-byte body, yet no progress may be reported for it and none of it may
  // reach the existing file.
  const auto notFound = run(manager->download(server.origin() + "/missing", kept, [&](std::int64_t, std::int64_t) { ++reports; }));
  EXPECT_EQ(failureOf(*notFound).httpStatus(), 404);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(contentOf(kept), "kept");

  auto body = ScriptedResponse::withStatus(200);
  body.body = "new";
  server.enqueue(body);
  // An existing folder must neither be replaced nor be written into.
  const auto directory = folder / "a-folder";
  std::filesystem::create_directories(directory);
  const auto intoFolder = failureOf(*run(manager->download(server.origin() + "/f", directory, {})));
  EXPECT_EQ(intoFolder.code(), QuvaErrorCode::downloadError);
  EXPECT_EQ(intoFolder.message(), storage_messages::kDownloadDestinationIsDirectory);
  EXPECT_TRUE(std::filesystem::is_directory(directory));

  server.enqueue(body);
  // The missing parent folder is an error and is not created on the caller's behalf.
  const auto noParent = failureOf(*run(manager->download(server.origin() + "/f", folder / "none" / "x.bin", {})));
  EXPECT_EQ(noParent.code(), QuvaErrorCode::downloadError);
  EXPECT_FALSE(std::filesystem::exists(folder / "none"));

  EXPECT_EQ(failureOf(*run(manager->download("ftp://127.0.0.1/f", kept, {}))).message(),
            storage_messages::kDownloadSchemeInvalid);
}

TEST_F(StorageTransferTest, ACancelAfterTheTransferLeavesTheDestinationUntouched) {
  auto body = ScriptedResponse::withStatus(200);
  body.body = std::string(64 * 1024, 'c');
  server.enqueue(body);
  const auto destination = folder / "untouched.bin";
  std::ofstream(destination) << "before";
  // Optional because the progress callback refers to the task before it can be spawned; it must
  // hold the task by the time the first report arrives.
  std::optional<orvina::platform::Task<DownloadedFile>> task;
  ByteProgress progress = [&](std::int64_t done, std::int64_t total) {
    // Totals can be 0 while the length is unknown, so the first test keeps a 0 of 0 report from
    // cancelling too early.
    if (total > 0 && done == total) task->cancel();  // the last byte is in; the answer is still on its way
  };
  task.emplace(orvina::platform::Task<DownloadedFile>::spawn(
      io.get_executor(), manager->download(server.origin() + "/f", destination, progress)));
  const auto joined = orvina::testing::start(io, task->join());
  runUntilDone(joined);
  const auto error = failureOf(*joined);
  // Cancelling has its own code instead of downloadError. Even with all 65536 bytes received, it
  // must still take effect before the destination is replaced.
  EXPECT_EQ(error.code(), QuvaErrorCode::cancelled);
  EXPECT_EQ(error.message(), storage_messages::kDownloadCancelled);
  EXPECT_EQ(contentOf(destination), "before");
}

}  // namespace
}  // namespace quva
