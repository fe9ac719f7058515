/*
 * Adapts the internal storage service to the public storage interface. Each operation takes the
 * same path: the progress handler is wrapped by progressListener, the call goes to the storage
 * service, and publicResult awaits the returned operation, converts its record with the matching
 * published overload and turns other standard exceptions into QuvaError. The uploads and downloads
 * are plain functions that return publicResult's awaitable, so the conversion and the error
 * mapping live in one place. make() assembles the layers from the transport upwards.
 */
#include "QuvaSDK/Core/Storage/QuvaStorageManager.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Storage/StorageManager.h"
#include "QuvaSDK/Service/Storage/StorageService.h"

namespace quva {
namespace {

namespace asio = boost::asio;

// The two overloads of this name are picked by record type: a stored file becomes an upload
// result, a downloaded file a download result. publicResult derives its return type from them, so
// a new kind of record needs its own overload here, declared above that template.
QuvaUploadedFile published(StoredFile stored) {
  return {std::move(stored.url), std::move(stored.objectKey), std::move(stored.etag)};
}

QuvaDownloadedFile published(DownloadedFile downloaded) {
  return {std::move(downloaded.fileURL), downloaded.byteCount};
}

// Awaits one service operation and lets only QuvaError out.
template <class Record>
auto publicResult(asio::awaitable<Record> operation) -> asio::awaitable<decltype(published(std::declval<Record>()))> {
  // The operation is a by-value parameter, so the coroutine frame owns it while it is awaited.
  // Both the await and the conversion sit inside the try, so a failure in either is mapped.
  try {
    co_return published(co_await std::move(operation));
  } catch (const QuvaError&) {
    // A QuvaError is rethrown as it is, keeping its code, API code and HTTP status. This handler
    // must stand before the one for std::exception, its base class, which would otherwise catch it
    // first.
    throw;
  } catch (const std::exception& error) {
    // Any other standard exception leaves as INTERNAL_ERROR with the text of its description, for
    // example a std::runtime_error thrown while the operation runs.
    throw QuvaError::from(error);
  }
}

}  // namespace

// Takes any StorageServicing, so a caller can put the manager over a service of its own choice
// without going through make().
QuvaStorageManager::QuvaStorageManager(std::shared_ptr<StorageServicing> storageService)
    : storageService_(std::move(storageService)) {}

std::shared_ptr<QuvaStorageManager> QuvaStorageManager::make(std::shared_ptr<ApiServicing> apiService,
                                                             std::shared_ptr<orvina::platform::HttpTransport> session,
                                                             const StorageManagerOptions& options,
                                                             const orvina::platform::Clock& clock,
                                                             orvina::platform::Sleeper& sleeper) {
  // The transfer layer takes the transport, the timing objects and the options; the service below
  // takes the API side and owns a share of this layer. The clock goes to both, the sleeper only to
  // the transfer layer.
  auto storageManager = std::make_shared<StorageManager>(std::move(session), clock, sleeper, options);
  auto service = std::make_shared<StorageService>(std::move(apiService), std::move(storageManager),
                                                  StorageService::DateGenerator(), StorageService::IdentifierGenerator(),
                                                  clock);
  return std::make_shared<QuvaStorageManager>(std::move(service));
}

ByteProgress QuvaStorageManager::progressListener(QuvaProgressHandler handler) {
  // No handler gives an empty callable and not a wrapper around nothing, because calling an empty
  // std::function throws std::bad_function_call. The overloads without progress arrive here with
  // such an empty handler.
  if (!handler) return {};
  return [handler = std::move(handler)](std::int64_t completed, std::int64_t total) {
    // The order flips here: byte counts come as completed then total, but QuvaProgress declares
    // the total first. A report of (512, 2048) becomes totalUnitCount 2048 and completedUnitCount
    // 512.
    handler(QuvaProgress{total, completed});
  };
}

asio::awaitable<QuvaUploadedFile> QuvaStorageManager::uploadImage(std::string data, std::string fileName,
                                                                  std::string contentType,
                                                                  QuvaProgressHandler progress) {
  return publicResult(storageService_->uploadImage(std::move(data), std::move(fileName), std::move(contentType),
                                                   progressListener(std::move(progress))));
}

// An absent content type is passed on as absent; this layer does not look at the file name.
asio::awaitable<QuvaUploadedFile> QuvaStorageManager::uploadImage(std::filesystem::path file,
                                                                  std::optional<std::string> contentType,
                                                                  QuvaProgressHandler progress) {
  return publicResult(
      storageService_->uploadImage(std::move(file), std::move(contentType), progressListener(std::move(progress))));
}

// Differs from uploadImage only in the service method called. The check is the service's work, and
// the result has the same record type, so the same conversion applies.
asio::awaitable<QuvaUploadedFile> QuvaStorageManager::uploadImageWithSafetyCheck(std::string data, std::string fileName,
                                                                                 std::string contentType,
                                                                                 QuvaProgressHandler progress) {
  return publicResult(storageService_->uploadImageWithSafetyCheck(
      std::move(data), std::move(fileName), std::move(contentType), progressListener(std::move(progress))));
}

asio::awaitable<QuvaUploadedFile> QuvaStorageManager::uploadImageWithSafetyCheck(std::filesystem::path file,
                                                                                 std::optional<std::string> contentType,
                                                                                 QuvaProgressHandler progress) {
  return publicResult(storageService_->uploadImageWithSafetyCheck(std::move(file), std::move(contentType),
                                                                  progressListener(std::move(progress))));
}

asio::awaitable<QuvaUploadedFile> QuvaStorageManager::uploadVideo(std::string data, std::string fileName,
                                                                  std::string contentType,
                                                                  QuvaProgressHandler progress) {
  return publicResult(storageService_->uploadVideo(std::move(data), std::move(fileName), std::move(contentType),
                                                   progressListener(std::move(progress))));
}

asio::awaitable<QuvaUploadedFile> QuvaStorageManager::uploadVideo(std::filesystem::path file,
                                                                  std::optional<std::string> contentType,
                                                                  QuvaProgressHandler progress) {
  return publicResult(
      storageService_->uploadVideo(std::move(file), std::move(contentType), progressListener(std::move(progress))));
}

// Downloads resolve to the other published overload, so the caller receives the file path and byte
// count reported by the service, not the destination argument itself.
asio::awaitable<QuvaDownloadedFile> QuvaStorageManager::downloadImage(std::string remoteURL,
                                                                      std::filesystem::path destination,
                                                                      QuvaProgressHandler progress) {
  return publicResult(storageService_->downloadImage(std::move(remoteURL), std::move(destination),
                                                     progressListener(std::move(progress))));
}

asio::awaitable<QuvaDownloadedFile> QuvaStorageManager::downloadVideo(std::string remoteURL,
                                                                      std::filesystem::path destination,
                                                                      QuvaProgressHandler progress) {
  return publicResult(storageService_->downloadVideo(std::move(remoteURL), std::move(destination),
                                                     progressListener(std::move(progress))));
}

}  // namespace quva
