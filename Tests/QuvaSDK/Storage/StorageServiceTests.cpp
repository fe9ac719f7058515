// The storage road over a scripted API and a recording transfer layer: naming, validation, payloads,
// records and the public manager's mapping.

#include "QuvaSDK/Core/Storage/QuvaStorageManager.h"
#include "QuvaSDK/Foundation/Storage/StorageErrorMessages.h"
#include "QuvaSDK/Foundation/Storage/StorageFormat.h"
#include "QuvaSDK/Foundation/Storage/StorageManager.h"
#include "QuvaSDK/Service/Storage/StorageNaming.h"
#include "QuvaSDK/Service/Storage/StorageService.h"

#include "Support/AsyncTestSupport.h"
#include "Support/EncodedMedia.h"
#include "Support/LoopbackHttpsFixture.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Shielded.h"
#include "Platform/Async/Task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace quva {
namespace {

using namespace std::chrono_literals;
using quva::testing::ScopedLogCapture;
using storage_naming::StorageMediaType;

// Answers each API path with a scripted payload (or failure), after `delay` on the manual clock; the
// wait cannot be cancelled, so a test can cancel its caller between the answer and the next step.
class FakeApiService final : public ApiServicing {
 public:
  using Answer = std::function<nlohmann::json()>;

  // Keeps a reference, so the clock must outlive the service; the fixture declares it first.
  explicit FakeApiService(orvina::platform::ManualClock& clock) : clock_(clock) {}

  // Assigning replaces an earlier answer for the same path, which lets a test change the script
  // between two uploads. The function runs on each request and may throw to script a failure.
  void answer(const std::string& path, Answer answer) { answers_[path] = std::move(answer); }
  void answer(const std::string& path, nlohmann::json data) {
    // Holds its own copy of the payload, so repeated requests get the same answer.
    answers_[path] = [data] { return data; };
  }
  void delayAnswers(std::chrono::seconds delay) { delay_ = delay; }

  struct Call {
    ApiMethod method;
    std::string path;
    std::optional<std::string> body;
  };
  std::vector<Call> calls;

  boost::asio::awaitable<void> send(ApiMethod method, std::string path, std::optional<std::string> body,
                                    PayloadReader readPayload) override {
    // Recorded before the wait and the lookup, so a request that is still pending, or has no
    // answer, is counted as well.
    calls.push_back({method, path, body});
    // With no delay this step is skipped, so most tests finish without moving the clock. Shielding
    // lets the wait run on after the caller is cancelled, until the clock is advanced.
    if (delay_ > 0s) co_await orvina::platform::shielded(sleepThenTrue(), {});
    const auto found = answers_.find(path);
    // A path that was not scripted fails loudly and names itself, rather than returning an empty
    // payload.
    if (found == answers_.end()) throw QuvaError(QuvaErrorCode::apiError, "no answer for " + path);
    // Outside the try block, so an error thrown by the scripted answer reaches the caller with its
    // own code and message.
    const auto data = found->second();
    try {
      readPayload(data);
    } catch (const std::exception&) {
      // A payload the reader cannot take, such as a JSON type error, becomes one general API
      // error.
      throw QuvaError(QuvaErrorCode::apiError, "Server returned invalid response data");
    }
  }

 private:
  boost::asio::awaitable<bool> sleepThenTrue() {
    co_await clock_.sleepFor(delay_);
    co_return true;
  }

  orvina::platform::ManualClock& clock_;
  std::map<std::string, Answer> answers_;
  std::chrono::seconds delay_{0};
};

// Records every transfer; puts answer with a URL under "https://store.example/".
class RecordingStorageManager final : public StorageManaging {
 public:
  // What the service passed to one put. The source is not kept, so these tests check names, types
  // and credentials but not the bytes.
  struct Upload {
    std::string objectKey;
    std::string contentType;
    StorageConfiguration configuration;
    bool hadProgress = false;
  };
  std::vector<Upload> uploads;
  // Once set, every later put fails with it, since nothing here clears it.
  std::optional<QuvaError> putFailure;
  bool downloadHadProgress = false;

  boost::asio::awaitable<StoredFile> upload(StorageUploadSource, std::string objectKey, std::string contentType,
                                            StorageConfiguration configuration, ByteProgress progress) override {
    // Stored before the failure below, so a refused put is recorded too.
    uploads.push_back({objectKey, contentType, configuration, bool(progress)});
    if (putFailure) throw *putFailure;
    // One finished report of 1 out of 1 is enough to show that a handler is wired through.
    if (progress) progress(1, 1);
    // The quotes are part of the tag, as in an HTTP ETag header, and must reach the caller
    // unchanged.
    co_return StoredFile{"https://store.example/" + objectKey, objectKey, "\"tag\""};
  }

  boost::asio::awaitable<DownloadedFile> download(std::string, std::filesystem::path destination,
                                                  ByteProgress progress) override {
    // Touches no file; it only notes whether a handler came along and answers with a fixed count
    // of 3 bytes.
    downloadHadProgress = bool(progress);
    co_return DownloadedFile{std::move(destination), 3};
  }
};

nlohmann::json stsPayload() {
  // The spaces around the bucket are deliberate input: the configuration that reaches the transfer
  // must have them trimmed. The prefix brings its own slash, so the key is prefix plus name with
  // nothing put between.
  return {{"bucket", " quva-test "},
          {"region", "ap-test"},
          {"endpoint", ""},
          {"prefix", "uploads/"},
          {"credentials", {{"accessKeyId", "AKID"}, {"secretAccessKey", "SECRET-KEY"}, {"sessionToken", "TOKEN"}}}};
}

// The service under test with scripted neighbours on both sides: `api` supplies credentials and
// check answers, `transfers` takes the puts. Time and ID are fixed, so object keys and records can
// be compared as whole strings.
class StorageServiceTest : public ::testing::Test {
 protected:
  // Gives each test valid credentials by default; a test that needs others replaces the answer.
  // The members are already built when this body runs.
  StorageServiceTest() { api->answer("/cos/sts", stsPayload()); }

  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(io, std::move(operation));
    // Nothing here waits on a real connection, so an idle loop means the operation has ended; the
    // check below catches one that hangs.
    orvina::testing::runUntilIdle(io);
    EXPECT_TRUE(outcome->done);
    return outcome;
  }

  template <class T>
  static QuvaError failureOf(const orvina::testing::Outcome<T>& outcome) {
    return quva::testing::quvaErrorOf(outcome.error);
  }

  // Returns the whole text of the matching records in logging order, so callers can take the
  // newest with back().
  std::vector<std::string> records(std::string_view title) const {
    std::vector<std::string> found;
    for (const auto& text : logs.sink->texts()) {
      if (text.find(title) != std::string::npos) found.push_back(text);
    }
    return found;
  }

  ScopedLogCapture logs{QuvaLoggerOption::all, QuvaEnvironment::global};
  boost::asio::io_context io;
  // The wall time shows up in object keys as 1700000000123. The clock is never advanced by the
  // fixture, so logged durations read 0 ms.
  orvina::platform::ManualClock clock{orvina::platform::Clock::TimePoint{},
                                      orvina::platform::Clock::WallTime{1'700'000'000'123ms}};
  std::shared_ptr<FakeApiService> api = std::make_shared<FakeApiService>(clock);
  std::shared_ptr<RecordingStorageManager> transfers = std::make_shared<RecordingStorageManager>();
  // The empty date generator leaves the time to the clock. The ID comes in upper case on purpose:
  // keys must contain "abc".
  std::shared_ptr<StorageService> service = std::make_shared<StorageService>(
      api, transfers, StorageService::DateGenerator(), [] { return std::string("ABC"); }, clock);
};

TEST(StorageNamingTest, FileNamesAreCleanedByUnicodeClasses) {
  // Unicode letters are kept, and a run of other characters becomes one underscore: " (" turns
  // into "_". Separators at both ends are stripped, so "..-_a__b-_.." leaves "a_b", and a name
  // made only of asterisks ends up empty. A byte that is not valid UTF-8 counts as an unwanted
  // character.
  const std::pair<const char*, const char*> cases[] = {
      {"  my photo (1).png \n", "my_photo_1_.png"},
      {"***", ""},
      {"照片 été—2.JPG", "照片_été_2.JPG"},
      {"..-_a__b-_..", "a_b"},
      {"e\xcc\x81.png", "e\xcc\x81.png"},  // a combining mark stays
      {"bad\xff.png", "bad_.png"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(storage_naming::sanitizedFileName(name), expected) << name;
}

TEST(StorageNamingTest, ContentTypesAreInferredFromTheExtension) {
  EXPECT_EQ(storage_naming::inferContentType("a.JPG", StorageMediaType::image), "image/jpeg");
  EXPECT_EQ(storage_naming::inferContentType("a.jpe", StorageMediaType::image), "image/jpeg");
  EXPECT_EQ(storage_naming::inferContentType("a.svg", StorageMediaType::image), "image/svg+xml");
  EXPECT_EQ(storage_naming::inferContentType("clip.MOV", StorageMediaType::video), "video/quicktime");
  EXPECT_EQ(storage_naming::inferContentType("clip.ts", StorageMediaType::video), "video/mp2t");
  // The extension is known, but for the other media type, so nothing is inferred, just as for a
  // name without an extension.
  EXPECT_EQ(storage_naming::inferContentType("a.mp4", StorageMediaType::image), std::nullopt);
  EXPECT_EQ(storage_naming::inferContentType("noextension", StorageMediaType::image), std::nullopt);
}

TEST_F(StorageServiceTest, AnUploadNamesTheObjectAndWritesItsRecords) {
  const auto png = orvina::testing::encodedImage(orvina::testing::ImageKind::png, 64, 48);
  // The content type is trimmed but its case is kept, so " IMAGE/PNG \n" is accepted and sent as
  // "IMAGE/PNG".
  const auto outcome = run(service->uploadImage(png, "a.png", " IMAGE/PNG \n", nullptr));
  outcome->rethrow();
  ASSERT_EQ(transfers->uploads.size(), 1u);
  // The key is prefix, wall time, lower-cased ID and cleaned name, joined by underscores after the
  // prefix.
  EXPECT_EQ(transfers->uploads[0].objectKey, "uploads/1700000000123_abc_a.png");
  EXPECT_EQ(transfers->uploads[0].contentType, "IMAGE/PNG");
  // The bucket arrives trimmed, and the empty endpoint is passed on as it is.
  EXPECT_EQ(transfers->uploads[0].configuration,
            (StorageConfiguration{"quva-test", "ap-test", "", {"AKID", "SECRET-KEY", "TOKEN"}}));
  EXPECT_EQ(api->calls.at(0).method, ApiMethod::GET);

  const auto started = records("Upload Started");
  ASSERT_EQ(started.size(), 1u);
  // The whole record is compared, so field order, tree characters and the prefix on each line are
  // fixed. The resolution 64 × 48 is read from the picture bytes.
  EXPECT_EQ(started[0],
            "[Quva][Storage] 开始上传 (Upload Started)\n[Quva][Storage] ├─ Type: image\n"
            "[Quva][Storage] ├─ Resolution: 64 × 48\n[Quva][Storage] ├─ Size: " +
                storage_format::byteCount(std::int64_t(png.size())) +
                "\n[Quva][Storage] └─ Safety Check: false");
  const auto completed = records("Upload Completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_NE(completed[0].find("├─ URL: https://store.example/uploads/1700000000123_abc_a.png\n"), std::string::npos);
  EXPECT_NE(completed[0].find("└─ Duration: 0 ms"), std::string::npos);

  api->answer("/cos/sts", [] {
    auto payload = stsPayload();
    // With no prefix the key starts directly with the time, without a leading slash.
    payload["prefix"] = "";
    return payload;
  });
  run(service->uploadVideo(std::string("not really a video"), "clip.mp4", "video/mp4", nullptr))->rethrow();
  EXPECT_EQ(transfers->uploads[1].objectKey, "1700000000123_abc_clip.mp4");
  // Bytes that cannot be read as a video leave the resolution as "--"; they do not stop the
  // upload.
  EXPECT_NE(records("Upload Started").back().find("Resolution: --"), std::string::npos);
  // Goes through the records of both uploads: the secret key reaches the transfer layer but must
  // not be logged.
  for (const auto& text : logs.sink->texts()) EXPECT_EQ(text.find("SECRET-KEY"), std::string::npos) << text;
}

TEST_F(StorageServiceTest, InputIsCheckedInOrderWithTheExactMessages) {
  const auto folder = std::filesystem::path(::testing::TempDir());
  const auto photo = folder / "photo.JPG";
  std::ofstream(photo) << "jpeg";
  const auto unknown = folder / "photo.xyz";
  std::ofstream(unknown) << "?";
  struct Case {
    const char* name;
    // A function rather than a ready coroutine, so an operation is created only when its row runs.
    // The lambdas refer to the local paths, which outlive the loop.
    std::function<boost::asio::awaitable<StoredFile>()> operation;
    const char* message;
  };
  // Some rows carry two faults to pin the order: empty bytes with type "text/plain" must report
  // the empty data. An explicit empty type is not the same as none, so it is refused instead of
  // inferred. A folder exists but does not count as a file.
  const Case cases[] = {
      {"unknown extension", [&] { return service->uploadImage(unknown, std::nullopt, nullptr); },
       "Unable to infer image content type from file extension"},
      {"video extension unknown", [&] { return service->uploadVideo(photo, std::nullopt, nullptr); },
       "Unable to infer video content type from file extension"},
      {"empty bytes before a bad type", [&] { return service->uploadImage(std::string(), "a.png", "text/plain", nullptr); },
       "Image data cannot be empty"},
      {"missing file", [&] { return service->uploadImage(folder / "none.png", std::nullopt, nullptr); },
       "Image file URL must reference an existing file"},
      {"a folder", [&] { return service->uploadVideo(folder, std::string("video/mp4"), nullptr); },
       "Video file URL must reference an existing file"},
      {"explicit empty type", [&] { return service->uploadImage(photo, std::string(), nullptr); },
       "Image content type must begin with image/"},
      {"image type for a video", [&] { return service->uploadVideo(std::string("v"), "v.mp4", "image/png", nullptr); },
       "Video content type must begin with video/"},
      {"name of asterisks", [&] { return service->uploadImageWithSafetyCheck(std::string("x"), "***", "image/png", nullptr); },
       "Image file name cannot be empty"},
  };
  for (const auto& c : cases) {
    // Cleared per row, so the record count below belongs to this row alone.
    logs.sink->clear();
    const auto error = failureOf(*run(c.operation()));
    EXPECT_EQ(error.code(), QuvaErrorCode::invalidConfiguration) << c.name;
    EXPECT_EQ(error.message(), c.message) << c.name;
    // Inference failures come before the road and write nothing; the others write Upload Failed.
    const bool inferred = std::string_view(c.message).starts_with("Unable to infer");
    EXPECT_EQ(records("Upload Failed").size(), inferred ? 0u : 1u) << c.name;
  }
  // Each refusal above came before the credentials request, so bad input costs no call.
  EXPECT_TRUE(api->calls.empty());
  // The same photo that was refused as a video goes through as an image, its type inferred from
  // the upper-case extension.
  run(service->uploadImage(photo, std::nullopt, nullptr))->rethrow();
  EXPECT_EQ(transfers->uploads.back().contentType, "image/jpeg");
}

TEST_F(StorageServiceTest, CredentialPayloadsAreReadLeniently) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool accepted;
  };
  // A blank endpoint is accepted but a missing one is not: the field must be there, though it may
  // be empty. The bucket must have content, and a number, null or text in place of the expected
  // type is refused rather than converted.
  const Case cases[] = {
      {"empty endpoint", [](auto& p) { p["endpoint"] = " "; }, true},
      {"empty bucket", [](auto& p) { p["bucket"] = ""; }, false},
      {"no session token", [](auto& p) { p["credentials"].erase("sessionToken"); }, false},
      {"region as a number", [](auto& p) { p["region"] = 3; }, false},
      {"no endpoint", [](auto& p) { p.erase("endpoint"); }, false},
      {"null prefix", [](auto& p) { p["prefix"] = nullptr; }, false},
      {"credentials as text", [](auto& p) { p["credentials"] = "AKID"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh payload for each row, so one row's change does not carry over to the next.
    auto payload = stsPayload();
    c.change(payload);
    api->answer("/cos/sts", payload);
    const auto outcome = run(service->uploadImage(std::string("x"), "a.png", "image/png", nullptr));
    if (c.accepted) {
      EXPECT_FALSE(outcome->error) << c.name;
    } else {
      const auto error = failureOf(*outcome);
      EXPECT_EQ(error.code(), QuvaErrorCode::apiError) << c.name;
      // The message is the same whichever field is wrong, so it does not tell the caller which one
      // failed.
      EXPECT_EQ(error.message(), storage_messages::kInvalidCredentialPayload) << c.name;
    }
  }
}

TEST_F(StorageServiceTest, ImageCheckAnswersDecideTheResult) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::optional<QuvaErrorCode> code;
    const char* message;  // or the URL of the result
  };
  // "safe" has to be a real boolean: the text "true" is an invalid payload, not a pass. A passing
  // answer also needs a web URL, which is trimmed; a missing or ftp one is an error of the API,
  // not an unsafe image.
  const Case cases[] = {
      {"safe", {{"safe", true}, {"url", " https://checked.example/x "}}, std::nullopt, "https://checked.example/x"},
      {"unsafe", {{"safe", false}}, QuvaErrorCode::unsafeImage, "The image did not pass the safety check"},
      {"safe without url", {{"safe", true}}, QuvaErrorCode::apiError, "Invalid image safety check payload"},
      {"ftp url", {{"safe", true}, {"url", "ftp://checked.example/x"}}, QuvaErrorCode::apiError,
       "Invalid image safety check payload"},
      {"safe as text", {{"safe", "true"}, {"url", "https://checked.example/x"}}, QuvaErrorCode::apiError,
       "Invalid image safety check payload"},
  };
  for (const auto& c : cases) {
    // Only the check's answer changes; the credentials keep the fixture's default, so each row
    // gets through its put first.
    api->answer("/cos/image/check", c.answer);
    const auto outcome = run(service->uploadImageWithSafetyCheck(std::string("x"), "a.png", "image/png", nullptr));
    EXPECT_EQ(api->calls.back().path, "/cos/image/check");
    // The body is compared as exact text, including the slashes escaped as `\/`. The URL sent to
    // the check is the one the put returned.
    EXPECT_EQ(api->calls.back().body, R"({"url":"https:\/\/store.example\/uploads\/1700000000123_abc_a.png"})");
    if (!c.code) {
      outcome->rethrow();
      // The result is a mix: the URL from the check, the key and tag from the put.
      EXPECT_EQ(outcome->value->url, c.message);
      EXPECT_EQ(outcome->value->objectKey, "uploads/1700000000123_abc_a.png");
      EXPECT_EQ(outcome->value->etag, "\"tag\"");
    } else {
      const auto error = failureOf(*outcome);
      EXPECT_EQ(error.code(), *c.code) << c.name;
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
  }
}

TEST_F(StorageServiceTest, OnlyFailuresOutsideThePutWriteTheServiceRecord) {
  transfers->putFailure = QuvaError(QuvaErrorCode::uploadError, "The object store refused the upload with HTTP 500");
  EXPECT_EQ(failureOf(*run(service->uploadImage(std::string("x"), "a.png", "image/png", nullptr))).code(),
            QuvaErrorCode::uploadError);
  // The put's own record is the transfer layer's job, and the recording one here writes none. A
  // record at this point would mean that the service logs the same failure a second time.
  EXPECT_TRUE(records("Upload Failed").empty());

  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit Answer. The put failure is still set, but the credentials fail first, so the put
  // is not reached.
  api->answer("/cos/sts", []() -> nlohmann::json { throw QuvaError(QuvaErrorCode::networkError, "The network is down"); });
  EXPECT_EQ(failureOf(*run(service->uploadImage(std::string("x"), "a.png", "image/png", nullptr))).code(),
            QuvaErrorCode::networkError);
  const auto failed = records("Upload Failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0],
            "[Quva][Storage] 上传失败 (Upload Failed)\n[Quva][Storage] ├─ Error Code: NETWORK_ERROR\n"
            "[Quva][Storage] ├─ Reason: The network is down\n[Quva][Storage] └─ Duration: 0 ms");
}

TEST_F(StorageServiceTest, DownloadsCheckBothAddresses) {
  const auto destination = std::filesystem::path(::testing::TempDir()) / "d.bin";
  // Three ways to be refused: a web scheme without a host, a scheme other than web, and text with
  // no scheme. The destination is valid in each, so the message can only be about the URL.
  const std::pair<std::string, std::filesystem::path> refused[] = {
      {"https:///nohost", destination}, {"ftp://example.com/f", destination}, {"not a url", destination}};
  for (const auto& [url, path] : refused) {
    EXPECT_EQ(failureOf(*run(service->downloadImage(url, path, nullptr))).message(), "Invalid download URL") << url;
  }
  // Here the URL is fine and the relative destination is at fault.
  EXPECT_EQ(failureOf(*run(service->downloadVideo("https://example.com/f", "relative/d.bin", nullptr))).message(),
            "Download destination URL must be a file URL");
  run(service->downloadVideo("https://example.com/f", destination, nullptr))->rethrow();
  // The word alone matches the started, completed and failed titles, so this shows that downloads
  // write none of the upload records.
  EXPECT_TRUE(records("Upload").empty());
}

TEST_F(StorageServiceTest, ThePublicManagerMapsRecordsAndMakesNoProgressWithoutAHandler) {
  QuvaStorageManager manager(service);
  const auto uploaded = run(manager.uploadImage(std::string("x"), "a.png", "image/png"));
  uploaded->rethrow();
  EXPECT_EQ(*uploaded->value, (QuvaUploadedFile{"https://store.example/uploads/1700000000123_abc_a.png",
                                                "uploads/1700000000123_abc_a.png", "\"tag\""}));
  // Without a handler the transfer must get an empty progress function, not a wrapper around
  // nothing, so it can skip reporting.
  EXPECT_FALSE(transfers->uploads.back().hadProgress);

  std::vector<QuvaProgress> reports;
  run(manager.uploadVideo(std::string("v"), "v.mp4", "video/mp4", [&](const QuvaProgress& p) { reports.push_back(p); }))
      ->rethrow();
  EXPECT_TRUE(transfers->uploads.back().hadProgress);
  ASSERT_EQ(reports.size(), 1u);
  // Comes from the single 1 of 1 report of the recording layer, mapped to the public progress
  // type.
  EXPECT_EQ(reports[0].completedUnitCount, 1);

  const auto destination = std::filesystem::path(::testing::TempDir()) / "d.bin";
  const auto downloaded = run(manager.downloadImage("https://example.com/f", destination));
  EXPECT_EQ(*downloaded->value, (QuvaDownloadedFile{destination, 3}));
  EXPECT_FALSE(transfers->downloadHadProgress);
  // The service's validation error passes through the public manager with its message unchanged.
  const auto error = failureOf(*run(manager.uploadVideo(std::string("v"), "v.mp4", "image/png")));
  EXPECT_EQ(error.message(), "Video content type must begin with video/");
}

// The real transfer layer behind the service: a caller cancelled while the credentials are on their
// way gets "CANCELLED" and no put goes out.
class StorageCancelBeforePutTest : public orvina::testing::LoopbackHttpsTest {};

TEST_F(StorageCancelBeforePutTest, ACancelBeforeThePutSendsNothing) {
  ScopedLogCapture logs{QuvaLoggerOption::all, QuvaEnvironment::global};
  orvina::platform::ManualClock clock;
  auto api = std::make_shared<FakeApiService>(clock);
  auto payload = stsPayload();
  // Points the put at the loopback server, so a put that did go out would appear among its
  // requests.
  payload["endpoint"] = server.origin();
  api->answer("/cos/sts", payload);
  // Holds the credentials back for one second of manual time, which is the gap in which the cancel
  // is placed.
  api->delayAnswers(1s);
  auto manager = std::make_shared<StorageManager>(transport, clock, clock);
  // Lives on the stack while the upload uses it, so the task has to end before the test returns;
  // the wait on `joined` sees to that.
  StorageService service(api, manager, {}, {}, clock);

  auto task = orvina::platform::Task<StoredFile>::spawn(
      io.get_executor(), service.uploadImage(std::string("x"), "a.png", "image/png", nullptr));
  auto joined = orvina::testing::start(io, task.join());
  orvina::testing::runUntilIdle(io);
  // Confirms that the credentials request is out and still waiting, so the cancel cannot fall
  // before the upload has begun.
  ASSERT_EQ(api->calls.size(), 1u);
  // The order matters from here: cancel first, then release the answer. Advancing the clock first
  // could let the upload move on to its put before the cancel arrives.
  task.cancel();
  // Lets the cancel take effect while the shielded wait is still parked; the upload cannot end
  // until the clock moves.
  orvina::testing::runUntilIdle(io);
  clock.advance(1s);
  runUntilDone(joined);
  const auto error = quva::testing::quvaErrorOf(joined->error);
  EXPECT_EQ(error.code(), QuvaErrorCode::cancelled);
  EXPECT_EQ(error.message(), "Storage upload was cancelled");
  // The error alone would not prove this: a put could have been sent and cancelled afterwards.
  EXPECT_TRUE(server.requests().empty());
  bool recorded = false;
  // No put ran to write a record of its own, so the cancellation must still leave one in the log.
  for (const auto& text : logs.sink->texts()) recorded |= text.find("Error Code: CANCELLED") != std::string::npos;
  EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace quva
