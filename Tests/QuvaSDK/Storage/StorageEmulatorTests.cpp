// The public storage manager over real HTTPS to the service emulator: credentials from "/cos/sts",
// signed puts into its object store, its image check and its failure switches. Time is a manual
// clock shared with the emulator, so key windows and put limits move only when the test says.

#include "QuvaSDK/Core/Storage/QuvaStorageManager.h"
#include "QuvaSDK/Foundation/Storage/StorageManager.h"
#include "QuvaSDK/Service/Network/ApiService.h"

#include "QuvaEmulator/QuvaEmulator.h"
#include "Support/EmulatorTestSupport.h"
#include "Support/EncodedMedia.h"
#include "Support/LoopbackHttpsFixture.h"
#include "Support/QuvaErrorExpectations.h"
#include "Support/ScopedLogCapture.h"
#include "Support/TestFolders.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Task.h"
#include "Platform/ObjectStorage/ObjectStorageClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::emulator::FailureSwitch;
using orvina::testing::ImageKind;
using quva::testing::ScopedLogCapture;

// Each test gets its own emulator, clock and transport. The members build on one another in the
// order they are declared, from the clock up to the storage manager, so that order must be kept.
class StorageEmulatorTest : public orvina::testing::LoopbackHttpsTest {
 protected:
  // Keeps the address of the clock, so the clock must outlive the emulator built from this.
  // Static, because it also serves to initialise a member.
  static orvina::emulator::EmulatorConfig config(orvina::platform::ManualClock& clock) {
    orvina::emulator::EmulatorConfig made;
    made.apiKeys = {"storage-test-key"};
    made.rtcAppId = "storage-test-app";
    made.clock = &clock;
    return made;
  }

  // Drives the loop until the operation ends and hands back the outcome, whether a value or an
  // error.
  template <class T>
  std::shared_ptr<orvina::testing::Outcome<T>> run(boost::asio::awaitable<T> operation) {
    auto outcome = orvina::testing::start(io, std::move(operation));
    runUntilDone(outcome);
    return outcome;
  }

  template <class T>
  T await(boost::asio::awaitable<T> operation) {
    auto outcome = run(std::move(operation));
    // Must come before the value is read: a failed operation has an error and no value to move
    // from.
    outcome->rethrow();
    return std::move(*outcome->value);
  }

  template <class T>
  QuvaError failureOf(boost::asio::awaitable<T> operation) {
    // For operations that are expected to fail; the outcome's error is read as a QuvaError so that
    // code and message can be compared.
    return quva::testing::quvaErrorOf(run(std::move(operation))->error);
  }

  std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
    const auto path = folder / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an upload can open it. Binary mode keeps picture bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  orvina::platform::ManualClock clock;
  orvina::emulator::QuvaEmulator emulator{config(clock)};
  std::shared_ptr<orvina::platform::CurlHttpTransport> session = [this] {
    orvina::platform::CurlHttpTransportOptions options;
    // Adds the emulator's own certificate authority, without which the HTTPS handshake with it
    // would fail verification.
    options.extraCaFile = emulator.authorityFile();
    return std::make_shared<orvina::platform::CurlHttpTransport>(options);
  }();
  std::shared_ptr<ApiService> api =
      std::make_shared<ApiService>("storage-test-key", emulator.apiBaseUrl(), 30s, session, clock);
  // The API service and the storage manager share one transport and the emulator's clock, so both
  // sides agree on the time when a key's window or a put's limit is worked out.
  std::shared_ptr<QuvaStorageManager> storage = QuvaStorageManager::make(api, session, StorageManagerOptions{}, clock, clock);
  std::filesystem::path folder = orvina::testing::freshTestFolder("storage-emulator");
};

TEST_F(StorageEmulatorTest, ImagesUploadFromBytesAndFilesAndReadBackTheSame) {
  struct Case {
    const char* name;
    ImageKind kind;
    const char* fileName;
    const char* contentType;
  };
  const Case cases[] = {{"png", ImageKind::png, "Reference Shot (1).png", "image/png"},
                        {"jpeg", ImageKind::jpeg, "face.JPG", "image/jpeg"},
                        {"webp", ImageKind::webpLossy, "pose.webp", "image/webp"}};
  // The groups are the time in milliseconds, a 36-character ID and the cleaned file name. The ID
  // class has no underscore, so the name group may contain underscores without making the split
  // ambiguous.
  const std::regex keyShape(R"(uploads/[0-9a-f]+/(\d+)_([0-9a-f-]{36})_(.+))");
  for (const auto& c : cases) {
    const auto bytes = orvina::testing::encodedImage(c.kind, 64, 48);
    const auto path = writeFile(c.fileName, bytes);
    const QuvaUploadedFile fromBytes = await(storage->uploadImage(bytes, c.fileName, c.contentType));
    // No content type is given, so it has to be inferred from the extension, including the
    // upper-case one of "face.JPG".
    const QuvaUploadedFile fromFile = await(storage->uploadImage(path, std::nullopt));
    for (const auto* uploaded : {&fromBytes, &fromFile}) {
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(uploaded->objectKey, parts, keyShape)) << c.name << " " << uploaded->objectKey;
      // The clock does not move during the test, so the time in the key can be compared exactly.
      EXPECT_EQ(parts[1], std::to_string(clock.wallMilliseconds())) << c.name;
      // Only the png name needs cleaning: the space and bracket before the 1 fold into one
      // underscore, and the closing bracket becomes another. The other names, case included, pass
      // unchanged.
      EXPECT_EQ(parts[3], c.name == std::string("png") ? "Reference_Shot_1_.png" : c.fileName) << c.name;
      EXPECT_TRUE(uploaded->etag && uploaded->etag->starts_with("\"")) << c.name;
      EXPECT_TRUE(uploaded->url.starts_with("https://127.0.0.1:")) << uploaded->url;

      const auto destination = folder / ("read-back-" + std::string(c.name));
      const QuvaDownloadedFile downloaded = await(storage->downloadImage(uploaded->url, destination));
      EXPECT_EQ(downloaded.byteCount, std::int64_t(bytes.size()));
      std::ifstream in(destination, std::ios::binary);
      // Comparing inside EXPECT_TRUE keeps raw picture bytes out of a failure message.
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << c.name;
    }
    // Time and file name are the same for both uploads, so only the ID keeps the second from
    // overwriting the first.
    EXPECT_NE(fromBytes.objectKey, fromFile.objectKey);
  }
}

// The video program's largest reference (a 6 MiB data URL holds 4.5 MiB of picture) is stored whole.
TEST_F(StorageEmulatorTest, APictureOfTheProgramsLargestSizeIsStoredWhole) {
  std::string bytes = orvina::testing::encodedImage(ImageKind::png, 16, 16);
  // 6 MiB is 6,291,456 characters; less the 22 of "data:image/png;base64," that leaves 1,572,858
  // whole groups of four, at three bytes each 4,718,574. The padding goes behind the encoded
  // picture, so its header stays intact.
  bytes.resize(4'718'574, 'x');
  const QuvaUploadedFile uploaded = await(storage->uploadImage(bytes, "large.png", "image/png"));
  EXPECT_TRUE(emulator.store().objectBytes(uploaded.url) == bytes);
}

TEST_F(StorageEmulatorTest, APutAnsweredWithALocationResolvesToTheStoredObject) {
  auto withLocation = config(clock);
  withLocation.answerPutLocation = true;
  // A second emulator beside the fixture's, because the option is part of its configuration. It
  // has its own authority file and address, hence the separate transport, API service and manager
  // below.
  orvina::emulator::QuvaEmulator locating(withLocation);
  orvina::platform::CurlHttpTransportOptions options;
  options.extraCaFile = locating.authorityFile();
  auto transport = std::make_shared<orvina::platform::CurlHttpTransport>(options);
  auto locatingApi = std::make_shared<ApiService>("storage-test-key", locating.apiBaseUrl(), 30s, transport, clock);
  auto manager = QuvaStorageManager::make(locatingApi, transport, StorageManagerOptions{}, clock, clock);

  const auto bytes = orvina::testing::encodedImage(ImageKind::png, 16, 16);
  const QuvaUploadedFile uploaded = await(manager->uploadImage(bytes, "located name.png", "image/png"));
  EXPECT_TRUE(uploaded.url.starts_with("https://127.0.0.1:")) << uploaded.url;
  EXPECT_TRUE(uploaded.url.ends_with("_located_name.png")) << uploaded.url;
  // Looking the object up by the returned URL shows that the URL leads to the stored bytes, not
  // merely that it looks right.
  EXPECT_EQ(locating.store().objectBytes(uploaded.url), bytes);
}

TEST_F(StorageEmulatorTest, TheSafetyVariantReturnsTheChecksUrlWithThePutsKeyAndTag) {
  const auto bytes = orvina::testing::encodedImage(ImageKind::png, 32, 32);
  const QuvaUploadedFile checked = await(storage->uploadImageWithSafetyCheck(bytes, "a.png", "image/png"));
  EXPECT_TRUE(checked.etag);
  // The URL comes from the check's answer and the key from the put; the two must still name the
  // same object.
  EXPECT_TRUE(checked.url.ends_with("/" + checked.objectKey)) << checked.url;
  EXPECT_EQ(emulator.store().objectBytes(checked.objectKey), bytes);

  emulator.switches().set(FailureSwitch::unsafeImage, true);
  // One pixel larger each way than the picture that passed, so the refused upload has different
  // bytes.
  const std::string unsafeBytes = orvina::testing::encodedImage(ImageKind::png, 33, 33);
  const auto error = failureOf(storage->uploadImageWithSafetyCheck(unsafeBytes, "b.png", "image/png"));
  EXPECT_EQ(error.code(), QuvaErrorCode::unsafeImage);
  EXPECT_EQ(error.message(), "The image did not pass the safety check");
}

TEST_F(StorageEmulatorTest, ServiceAndStoreFailuresWriteTheirOwnRecords) {
  ScopedLogCapture logs(QuvaLoggerOption::all, QuvaEnvironment::global);
  const auto bytes = orvina::testing::encodedImage(ImageKind::png, 16, 16);

  emulator.switches().set(FailureSwitch::stsFails, true);
  const auto stsError = failureOf(storage->uploadImage(bytes, "a.png", "image/png"));
  EXPECT_EQ(stsError.code(), QuvaErrorCode::apiError);
  EXPECT_EQ(stsError.apiCode(), 50001);
  // A local copy, because the iterator found below points into it and must stay valid until the
  // last check on the record.
  const auto stsTexts = logs.sink->texts();
  const auto serviceFailure = std::find_if(stsTexts.begin(), stsTexts.end(), [](const std::string& text) {
    return text.find("[Quva][Storage] 上传失败 (Upload Failed)") != std::string::npos;
  });
  // Stops the test here if no record matched, since the next lines dereference the iterator.
  ASSERT_NE(serviceFailure, stsTexts.end());
  EXPECT_NE(serviceFailure->find("├─ Error Code: API_ERROR"), std::string::npos) << *serviceFailure;
  EXPECT_NE(serviceFailure->find("├─ Reason: Temporary credentials are unavailable"), std::string::npos);
  // Has to be off again, or the next upload would fail at the credentials and never reach the put.
  emulator.switches().set(FailureSwitch::stsFails, false);

  // Drops the first failure's records, so the count below covers the refused put alone.
  logs.sink->clear();
  emulator.switches().set(FailureSwitch::putFails, true);
  const auto putError = failureOf(storage->uploadImage(bytes, "a.png", "image/png"));
  EXPECT_EQ(putError.code(), QuvaErrorCode::uploadError);
  EXPECT_EQ(putError.message(), "The object store refused the upload with HTTP 500: The store failed");
  std::vector<std::string> failures;
  for (const auto& text : logs.sink->texts()) {
    if (text.find("Upload Failed") != std::string::npos) failures.push_back(text);
  }
  ASSERT_EQ(failures.size(), 1u);  // the put's record only
  // This is the transfer's own record: it carries an error domain and the HTTP status, where the
  // service's record above shows the SDK's code API_ERROR.
  EXPECT_NE(failures[0].find("├─ Error Domain: ObjectStorage\n"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("├─ Error Code: 500\n"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("└─ Duration: "), std::string::npos) << failures[0];
}

TEST_F(StorageEmulatorTest, AStalledPutEndsAtTheLimitOnTheManualClock) {
  emulator.switches().set(FailureSwitch::putStalls, true);
  const auto bytes = orvina::testing::encodedImage(ImageKind::png, 16, 16);
  // Only started, not awaited: run() would wait for an end that cannot come before the clock is
  // moved.
  auto outcome = orvina::testing::start(io, storage->uploadImage(bytes, "a.png", "image/png"));
  // The put's limit is the one sleeper that parks while the put runs.
  ASSERT_TRUE(orvina::testing::pollUntil(io, [&] { return clock.sleeperCount() == 1; }));
  // One second short of the limit, so the upload must still be open; the next second brings the
  // total to 120 and ends it.
  clock.advance(119s);
  orvina::testing::runUntilIdle(io);
  EXPECT_FALSE(outcome->done);
  clock.advance(1s);
  // Polls instead of running until idle, because the transfer over the real connection may need
  // several rounds to wind down.
  ASSERT_TRUE(orvina::testing::pollUntil(io, [&] { return outcome->done; }));
  const auto error = quva::testing::quvaErrorOf(outcome->error);
  EXPECT_EQ(error.code(), QuvaErrorCode::uploadError);
  EXPECT_EQ(error.message(), orvina::platform::object_storage::kTimedOutDescription);
}

TEST_F(StorageEmulatorTest, ACancelDuringEitherStallEndsAtOnce) {
  const auto bytes = orvina::testing::encodedImage(ImageKind::png, 16, 16);
  // The first pass cancels while the credentials are awaited, the second while the put is on its
  // way.
  for (const auto stall : {FailureSwitch::stsStalls, FailureSwitch::putStalls}) {
    emulator.switches().set(stall, true);
    bool started = false;
    // Captures nothing and takes its inputs as parameters, which the coroutine frame keeps. `flag`
    // is a reference, so `started` must live until the upload ends, which the wait for `joined`
    // ensures.
    auto upload = [](bool& flag, std::shared_ptr<QuvaStorageManager> manager,
                     std::string image) -> boost::asio::awaitable<QuvaUploadedFile> {
      flag = true;
      co_return co_await manager->uploadImage(std::move(image), "a.png", "image/png");
    };
    auto task = orvina::platform::Task<QuvaUploadedFile>::spawn(io.get_executor(), upload(started, storage, bytes));
    // Waits on the task from a separate coroutine, so the cancel hits the upload itself and join()
    // reports how it ended.
    auto joined = orvina::testing::start(io, task.join());
    // Once the upload runs, its request is out within the same poll; a stalled put also shows itself
    // by its limit's sleeper.
    ASSERT_TRUE(orvina::testing::pollUntil(
        io, [&] { return started && (stall != FailureSwitch::putStalls || clock.sleeperCount() == 1); }));
    task.cancel();
    ASSERT_TRUE(orvina::testing::pollUntil(io, [&] { return joined->done; }));
    EXPECT_EQ(quva::testing::quvaErrorOf(joined->error).code(), QuvaErrorCode::cancelled);
    // Turned off before the next pass; a credentials stall left on would keep that upload from
    // ever reaching its put.
    emulator.switches().set(stall, false);
  }
}

TEST_F(StorageEmulatorTest, AnUnknownKeyIs404AndLeavesTheDestinationUntouched) {
  // The destination already exists with known content, so a failed download that truncated or
  // replaced it would show.
  const auto destination = writeFile("kept.bin", "kept");
  const auto bytes = orvina::testing::encodedImage(ImageKind::png, 16, 16);
  const auto stored = await(storage->uploadImage(bytes, "a.png", "image/png"));
  // Swaps the last path segment only, so host and folder stay valid and the 404 can come only from
  // the missing object.
  const auto missing = stored.url.substr(0, stored.url.rfind('/')) + "/missing.png";
  const auto error = failureOf(storage->downloadImage(missing, destination));
  EXPECT_EQ(error.code(), QuvaErrorCode::downloadError);
  EXPECT_EQ(error.message(), "Storage download failed with HTTP 404");
  EXPECT_EQ(error.httpStatus(), 404);
  std::ifstream in(destination);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");

  std::vector<QuvaProgress> reports;
  std::mutex lock;
  const auto downloaded = await(storage->downloadVideo(stored.url, folder / "whole.png", [&](const QuvaProgress& p) {
    // Keeps `reports` whole even if progress is reported from another thread. The checks below
    // read it only after the download has ended.
    std::lock_guard guard(lock);
    reports.push_back(p);
  }));
  ASSERT_FALSE(reports.empty());
  // The last report must be complete: units done and total both equal the size of the file.
  EXPECT_EQ(reports.back().completedUnitCount, downloaded.byteCount);
  EXPECT_EQ(reports.back().totalUnitCount, downloaded.byteCount);
}

}  // namespace
}  // namespace quva
