/*
 * Moves images and videos to and from object storage through an API service and a storage manager.
 * The public upload methods fix the media type and the safety flag; the file variants first settle
 * a content type in uploadFile, and all meet in upload, which times runRoad and turns its
 * exceptions into QuvaError. Both downloads share one short path that checks the URL and
 * destination before handing over. No member is reassigned after construction, so concurrent calls
 * share only the two collaborators, the generators and the clock.
 */
#include "QuvaSDK/Service/Storage/StorageService.h"

#include "QuvaSDK/Foundation/Storage/StorageErrorMessages.h"
#include "QuvaSDK/Foundation/Storage/StorageFileChecks.h"
#include "QuvaSDK/Foundation/Storage/StorageFormat.h"
#include "QuvaSDK/Service/Storage/StoragePayloads.h"
#include "QuvaSDK/Service/Storage/StorageRecords.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Http/Url.h"
#include "Platform/MediaProbe/MediaDimensions.h"
#include "Platform/Text/Text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quva {
namespace {

namespace asio = boost::asio;
namespace platform = orvina::platform;
namespace probe = orvina::platform::media_probe;
namespace messages = storage_messages;
using storage_naming::StorageMediaType;

// Marked noreturn so that callers can use it as the last word of a failed check without a return
// of their own.
[[noreturn]] void invalidConfiguration(std::string message) {
  throw QuvaError(QuvaErrorCode::invalidConfiguration, std::move(message));
}

using storage_checks::isRegularFile;
using storage_checks::lowercasedAscii;

// Returns the cleaned file name.
std::string validateUpload(const StorageUploadSource& source, std::string_view fileName, std::string_view contentType,
                           StorageMediaType mediaType) {
  // The display name opens the error messages; the raw name is the prefix that the content type is
  // compared with.
  const std::string display(storage_naming::displayName(mediaType));
  const std::string raw(storage_naming::rawName(mediaType));
  if (source.isData()) {
    if (source.bytes()->empty()) invalidConfiguration(display + " data cannot be empty");
  } else if (!isRegularFile(source.path())) {
    invalidConfiguration(display + " file URL must reference an existing file");
  }
  // Case and outer blanks are ignored for the comparison only: with the raw name "image", "
  // Image/PNG " passes. The caller's text is not altered here; runRoad trims it again before the
  // put.
  if (!lowercasedAscii(orvina::text::trimmed(contentType)).starts_with(raw + "/")) {
    invalidConfiguration(display + " content type must begin with " + raw + "/");
  }
  // The check follows the cleaning because a name that was not empty may have nothing left
  // afterwards.
  auto name = storage_naming::sanitizedFileName(fileName);
  if (name.empty()) invalidConfiguration(display + " file name cannot be empty");
  return name;
}

// The count serves the started record. For a file it is read from the file system after
// validateUpload, so a file that vanished in between still fails here.
std::int64_t sourceByteCount(const StorageUploadSource& source) {
  if (source.isData()) return static_cast<std::int64_t>(source.bytes()->size());
  struct stat status {};
  if (::stat(source.path().c_str(), &status) != 0) platform::throwSystemError(errno, "Cannot read the upload file");
  return static_cast<std::int64_t>(status.st_size);
}

// Gives the text for the started record and turns every standard exception into "--", because a
// picture or video that cannot be measured must not stop its upload.
std::string resolutionText(const StorageUploadSource& source, StorageMediaType mediaType) {
  try {
    std::optional<probe::PixelSize> size;
    if (mediaType == StorageMediaType::image) {
      size = source.isData() ? probe::readImageSize(*source.bytes()) : probe::readImageFileSize(source.path());
    } else if (!source.isData()) {
      // Only video files are probed. Video bytes held in memory leave `size` empty and are
      // recorded as "--".
      size = probe::readVideoFileSize(source.path());
    }
    return size ? storage_format::resolution(size->width, size->height) : "--";
  } catch (const std::exception&) {
    return "--";
  }
}

// Returns the trimmed text, and treats blank text like absent text: "  " gives nullopt, " a "
// gives "a".
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = orvina::text::trimmed(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// An empty std::function tests false and is replaced by the default. The default date generator
// refers to the clock itself, not to the parameter, so it stays valid after construction; the
// clock must outlive the service, which keeps only a reference.
StorageService::StorageService(std::shared_ptr<ApiServicing> apiService,
                               std::shared_ptr<StorageManaging> storageManager, DateGenerator dateGenerator,
                               IdentifierGenerator identifierGenerator, const platform::Clock& clock)
    : apiService_(std::move(apiService)),
      storageManager_(std::move(storageManager)),
      dateGenerator_(dateGenerator ? std::move(dateGenerator) : DateGenerator([&clock] { return clock.wallNow(); })),
      identifierGenerator_(identifierGenerator
                               ? std::move(identifierGenerator)
                               : IdentifierGenerator([] { return orvina::text::randomUuid(orvina::text::UuidCase::lower); })),
      clock_(clock) {}

// The bytes carry no file name or type, so the caller must supply both; nothing is inferred on
// this path.
asio::awaitable<StoredFile> StorageService::uploadImage(std::string data, std::string fileName, std::string contentType,
                                                        ByteProgress progress) {
  return upload(StorageUploadSource::data(std::move(data)), std::move(fileName), std::move(contentType),
                StorageMediaType::image, false, std::move(progress));
}

asio::awaitable<StoredFile> StorageService::uploadImage(std::filesystem::path file,
                                                        std::optional<std::string> contentType, ByteProgress progress) {
  return uploadFile(std::move(file), std::move(contentType), StorageMediaType::image, false, std::move(progress));
}

// Differs from uploadImage only in the `true` flag, which makes runRoad call checkImage after the
// put.
asio::awaitable<StoredFile> StorageService::uploadImageWithSafetyCheck(std::string data, std::string fileName,
                                                                       std::string contentType, ByteProgress progress) {
  return upload(StorageUploadSource::data(std::move(data)), std::move(fileName), std::move(contentType),
                StorageMediaType::image, true, std::move(progress));
}

asio::awaitable<StoredFile> StorageService::uploadImageWithSafetyCheck(std::filesystem::path file,
                                                                       std::optional<std::string> contentType,
                                                                       ByteProgress progress) {
  return uploadFile(std::move(file), std::move(contentType), StorageMediaType::image, true, std::move(progress));
}

asio::awaitable<StoredFile> StorageService::uploadVideo(std::string data, std::string fileName, std::string contentType,
                                                        ByteProgress progress) {
  return upload(StorageUploadSource::data(std::move(data)), std::move(fileName), std::move(contentType),
                StorageMediaType::video, false, std::move(progress));
}

asio::awaitable<StoredFile> StorageService::uploadVideo(std::filesystem::path file,
                                                        std::optional<std::string> contentType, ByteProgress progress) {
  return uploadFile(std::move(file), std::move(contentType), StorageMediaType::video, false, std::move(progress));
}

// The media type plays no part in a download: this method and downloadVideo behave the same.
asio::awaitable<DownloadedFile> StorageService::downloadImage(std::string remoteURL, std::filesystem::path destination,
                                                              ByteProgress progress) {
  return download(std::move(remoteURL), std::move(destination), std::move(progress));
}

asio::awaitable<DownloadedFile> StorageService::downloadVideo(std::string remoteURL, std::filesystem::path destination,
                                                              ByteProgress progress) {
  return download(std::move(remoteURL), std::move(destination), std::move(progress));
}

// Settles the content type for a file and then joins the common road. Inference happens only for
// nullopt; a supplied type, even a blank one, goes on unchanged and is judged by validateUpload.
asio::awaitable<StoredFile> StorageService::uploadFile(std::filesystem::path file,
                                                       std::optional<std::string> contentType,
                                                       StorageMediaType mediaType, bool checksSafety,
                                                       ByteProgress progress) {
  // Taken as a copy before `file` is moved into the source below; reading it in that call's
  // arguments could see an emptied path.
  std::string fileName = file.filename().string();
  if (!contentType) {
    const auto inferred = storage_naming::inferContentType(fileName, mediaType);
    if (!inferred) {
      invalidConfiguration("Unable to infer " + std::string(storage_naming::rawName(mediaType)) +
                           " content type from file extension");
    }
    contentType = std::string(*inferred);
  }
  co_return co_await upload(StorageUploadSource::file(std::move(file)), std::move(fileName), std::move(*contentType),
                            mediaType, checksSafety, std::move(progress));
}

// Translates failures for the six uploads. The parameters are held by value in this coroutine's
// frame, which keeps `source` alive for the reference that runRoad holds while it is suspended.
asio::awaitable<StoredFile> StorageService::upload(StorageUploadSource source, std::string fileName,
                                                   std::string contentType, StorageMediaType mediaType,
                                                   bool checksSafety, ByteProgress progress) {
  // Measured before validation, so the durations in the records cover the whole operation.
  const auto startedAt = clock_.now();
  try {
    // The co_await must stay inside the try block: returning the awaitable unawaited would let its
    // exceptions bypass the handlers.
    co_return co_await runRoad(source, std::move(fileName), std::move(contentType), mediaType, checksSafety,
                               std::move(progress), startedAt);
  } catch (const QuvaError& error) {
    // An error that already carries uploadError is passed on without a record here; any other
    // code, such as invalidConfiguration or unsafeImage, is recorded first. Both keep their code
    // and message.
    if (error.code() != QuvaErrorCode::uploadError) storage_records::uploadFailed(error, clock_.now() - startedAt);
    throw;
  } catch (const std::exception& error) {
    // Cancellation arrives as an ordinary exception, so it has to be told apart before the general
    // conversion; otherwise the caller would see uploadError for an upload that was merely
    // stopped.
    if (platform::isCancellation(error)) {
      const QuvaError cancelled(QuvaErrorCode::cancelled, std::string(messages::kUploadCancelled));
      storage_records::uploadFailed(cancelled, clock_.now() - startedAt);
      throw cancelled;
    }
    // What is left is neither a QuvaError nor a cancellation; its formatted text becomes the
    // message.
    throw QuvaError(QuvaErrorCode::uploadError, ErrorMessageFormatter::format(error));
  }
}

// Does the steps of one upload in order. Local checks come first, so bad input is refused before
// any request is made.
asio::awaitable<StoredFile> StorageService::runRoad(const StorageUploadSource& source, std::string fileName,
                                                    std::string contentType, StorageMediaType mediaType,
                                                    bool checksSafety, ByteProgress progress,
                                                    platform::Clock::TimePoint startedAt) {
  const auto name = validateUpload(source, fileName, contentType, mediaType);
  const auto byteCount = sourceByteCount(source);
  const auto resolution = resolutionText(source, mediaType);
  // Written only after validation: refused input gives a failed record with no started record
  // before it.
  storage_records::uploadStarted(storage_naming::rawName(mediaType), resolution, storage_format::byteCount(byteCount),
                                 checksSafety);

  // Requested anew for each upload and not kept, because the credentials are temporary.
  auto temporary = co_await fetchStorageConfiguration();
  // Uses the cleaned `name`, not the caller's `fileName`.
  auto objectKey = makeObjectKey(temporary.prefix, name);
  auto stored = co_await storageManager_->upload(source, std::move(objectKey), orvina::text::trimmed(contentType),
                                                 std::move(temporary.configuration), std::move(progress));
  // The checker's URL replaces the one from the put, so both the completed record and the caller
  // get the checked URL. If the check throws, neither happens.
  if (checksSafety) stored.url = co_await checkImage(stored.url);
  storage_records::uploadCompleted(stored.url, clock_.now() - startedAt);
  co_return stored;
}

// Accepts a reply only when all its parts are usable, so that an incomplete configuration fails
// here and not in the middle of a transfer.
asio::awaitable<StorageService::TemporaryStorageConfiguration> StorageService::fetchStorageConfiguration() {
  const auto payload =
      co_await apiService_->request<storage_payloads::TemporaryStoragePayload>(ApiMethod::GET, "/cos/sts", std::nullopt);
  using orvina::text::trimmed;
  // Unlike nonEmpty, this keeps blank text as an empty string. That lets the check below tell a
  // missing field from a blank one.
  const auto present = [](const std::optional<std::string>& text) { return text ? std::optional(trimmed(*text)) : std::nullopt; };
  const auto bucket = present(payload.bucket);
  const auto region = present(payload.region);
  const auto endpoint = present(payload.endpoint);
  const auto prefix = present(payload.prefix);
  const auto& credentials = payload.credentials;
  // A reply without a credentials object leaves all three values empty instead of being
  // dereferenced.
  const auto accessKey = credentials ? nonEmpty(credentials->accessKeyId) : std::nullopt;
  const auto secretKey = credentials ? nonEmpty(credentials->secretAccessKey) : std::nullopt;
  const auto token = credentials ? nonEmpty(credentials->sessionToken) : std::nullopt;
  // Endpoint and prefix must be present but may be blank; bucket, region and the three credential
  // parts must hold text. A prefix of " " is therefore accepted as "".
  if (!bucket || bucket->empty() || !region || region->empty() || !endpoint || !prefix || !accessKey || !secretKey ||
      !token) {
    throw QuvaError(QuvaErrorCode::apiError, std::string(messages::kInvalidCredentialPayload));
  }
  // The initializers are positional and all are strings, so swapping two of them would still
  // compile.
  co_return TemporaryStorageConfiguration{*prefix, {*bucket, *region, *endpoint, {*accessKey, *secretKey, *token}}};
}

// With prefix "a/", 1700000000000 ms, identifier "AB-1" and name "cat.png" the key is
// "a/1700000000000_ab-1_cat.png". No separator is added after the prefix, so it must bring its
// own. The identifier keeps apart equal names uploaded in the same millisecond.
std::string StorageService::makeObjectKey(std::string_view prefix, std::string_view fileName) const {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(dateGenerator_().time_since_epoch()).count();
  return std::string(prefix) + std::to_string(milliseconds) + "_" + lowercasedAscii(identifierGenerator_()) + "_" +
         std::string(fileName);
}

// Separates a malformed reply (apiError) from a refused picture (unsafeImage).
asio::awaitable<std::string> StorageService::checkImage(const std::string& url) {
  const auto body = ApiServicing::encode(storage_payloads::ImageSafetyRequest{url});
  const auto payload =
      co_await apiService_->request<storage_payloads::ImageSafetyPayload>(ApiMethod::POST, "/cos/image/check", body);
  const QuvaError invalid(QuvaErrorCode::apiError, std::string(messages::kInvalidSafetyPayload));
  if (!payload.safe) throw invalid;
  // Tested before the URL, so a refusal counts as unsafeImage even when the reply has no URL.
  if (!*payload.safe) throw QuvaError(QuvaErrorCode::unsafeImage, std::string(messages::kUnsafeImage));
  if (!payload.url) throw invalid;
  auto checked = orvina::text::trimmed(*payload.url);
  // The URL came from a reply and will be handed to the caller, so it must pass the same test as a
  // download URL.
  if (!isHTTPURL(checked)) throw invalid;
  co_return checked;
}

bool StorageService::isHTTPURL(std::string_view url) {
  // The parser would take "https:///name" as the host "name"; such a URL has no host.
  const auto authority = url.find("://");
  if (authority == std::string_view::npos || url.substr(authority + 3).starts_with('/')) return false;
  const auto parts = platform::parseUrlParts(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !orvina::text::trimmed(parts->host).empty();
}

// An asio coroutine starts when it is awaited, so bad arguments throw at the co_await and not at
// the call. Exceptions from the storage manager pass through unchanged.
asio::awaitable<DownloadedFile> StorageService::download(std::string remoteURL, std::filesystem::path destination,
                                                         ByteProgress progress) {
  if (!isHTTPURL(remoteURL)) invalidConfiguration(std::string(messages::kInvalidDownloadUrl));
  // A relative path would depend on the process's current directory, which can change before the
  // transfer writes.
  if (destination.empty() || !destination.is_absolute()) {
    invalidConfiguration(std::string(messages::kDownloadDestinationMustBeFileUrl));
  }
  co_return co_await storageManager_->download(std::move(remoteURL), std::move(destination), std::move(progress));
}

}  // namespace quva
