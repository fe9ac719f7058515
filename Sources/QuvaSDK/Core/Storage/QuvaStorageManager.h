#pragma once

#include "QuvaSDK/Core/Storage/QuvaStorageManaging.h"
#include "QuvaSDK/Service/Network/ApiServicing.h"
#include "QuvaSDK/Service/Storage/StorageServicing.h"

#include "Platform/Async/Clock.h"
#include "Platform/Http/HttpTransport.h"

#include <memory>

namespace quva {

struct StorageManagerOptions;

// The public storage manager: hands every operation to the storage service, turns byte counts into
// progress reports and the internal records into the public ones, and lets only QuvaError out.
// Holds no mutable state; thread-safe.
class QuvaStorageManager final : public QuvaStorageManaging {
 public:
  explicit QuvaStorageManager(std::shared_ptr<StorageServicing> storageService);

  // The standard wiring the SDK client uses: a transfer layer over `session` (the shared HTTP
  // transport), a storage service over `apiService` with the default name generators, and the
  // manager over that service. `clock` and `sleeper` time the records and bound each put.
  static std::shared_ptr<QuvaStorageManager> make(std::shared_ptr<ApiServicing> apiService,
                                                  std::shared_ptr<orvina::platform::HttpTransport> session,
                                                  const StorageManagerOptions& options,
                                                  const orvina::platform::Clock& clock = orvina::platform::SystemClock::shared(),
                                                  orvina::platform::Sleeper& sleeper = orvina::platform::AsioSleeper::shared());

  // The byte-progress callable that reports to `handler`; none without a handler.
  static ByteProgress progressListener(QuvaProgressHandler handler);

  using QuvaStorageManaging::downloadImage;
  using QuvaStorageManaging::downloadVideo;
  using QuvaStorageManaging::uploadImage;
  using QuvaStorageManaging::uploadImageWithSafetyCheck;
  using QuvaStorageManaging::uploadVideo;

  boost::asio::awaitable<QuvaUploadedFile> uploadImage(std::string data, std::string fileName, std::string contentType,
                                                       QuvaProgressHandler progress) override;
  boost::asio::awaitable<QuvaUploadedFile> uploadImage(std::filesystem::path file,
                                                       std::optional<std::string> contentType,
                                                       QuvaProgressHandler progress) override;
  boost::asio::awaitable<QuvaUploadedFile> uploadImageWithSafetyCheck(std::string data, std::string fileName,
                                                                      std::string contentType,
                                                                      QuvaProgressHandler progress) override;
  boost::asio::awaitable<QuvaUploadedFile> uploadImageWithSafetyCheck(std::filesystem::path file,
                                                                      std::optional<std::string> contentType,
                                                                      QuvaProgressHandler progress) override;
  boost::asio::awaitable<QuvaUploadedFile> uploadVideo(std::string data, std::string fileName, std::string contentType,
                                                       QuvaProgressHandler progress) override;
  boost::asio::awaitable<QuvaUploadedFile> uploadVideo(std::filesystem::path file,
                                                       std::optional<std::string> contentType,
                                                       QuvaProgressHandler progress) override;
  boost::asio::awaitable<QuvaDownloadedFile> downloadImage(std::string remoteURL, std::filesystem::path destination,
                                                           QuvaProgressHandler progress) override;
  boost::asio::awaitable<QuvaDownloadedFile> downloadVideo(std::string remoteURL, std::filesystem::path destination,
                                                           QuvaProgressHandler progress) override;

 private:
  const std::shared_ptr<StorageServicing> storageService_;
};

}  // namespace quva
