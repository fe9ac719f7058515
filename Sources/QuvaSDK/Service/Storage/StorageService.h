#pragma once

#include "QuvaSDK/Foundation/Storage/StorageManaging.h"
#include "QuvaSDK/Service/Network/ApiServicing.h"
#include "QuvaSDK/Service/Storage/StorageNaming.h"
#include "QuvaSDK/Service/Storage/StorageServicing.h"

#include "Platform/Async/Clock.h"

#include <functional>
#include <memory>

namespace quva {

// The storage road. Stateless beyond its construction arguments and thread-safe: uploads and
// downloads run side by side on the callers' executors.
//
// How an upload works: the input is checked and the file name cleaned, the size and resolution are
// measured for the "Upload Started" record, a fresh temporary configuration comes from GET
// "/cos/sts", the object is named prefix + milliseconds + "_" + identifier + "_" + name and put by
// the transfer layer; the safety variants then send the object's URL to POST "/cos/image/check" and
// take the URL it returns. Every failure leaves as one QuvaError; those that are not the put's own
// write the "Upload Failed" record. Nothing is undone: an object once put stays stored. The temporary
// credential appears in no record and no message.
class StorageService final : public StorageServicing {
 public:
  using DateGenerator = std::function<orvina::platform::Clock::WallTime()>;
  using IdentifierGenerator = std::function<std::string()>;

  // `dateGenerator` names objects (default: the clock's wall time); `identifierGenerator` makes their
  // unique part (default: a new random UUID in lower case); `clock` measures the records' durations.
  StorageService(std::shared_ptr<ApiServicing> apiService, std::shared_ptr<StorageManaging> storageManager,
                 DateGenerator dateGenerator = {}, IdentifierGenerator identifierGenerator = {},
                 const orvina::platform::Clock& clock = orvina::platform::SystemClock::shared());

  boost::asio::awaitable<StoredFile> uploadImage(std::string data, std::string fileName, std::string contentType,
                                                 ByteProgress progress) override;
  boost::asio::awaitable<StoredFile> uploadImage(std::filesystem::path file, std::optional<std::string> contentType,
                                                 ByteProgress progress) override;
  boost::asio::awaitable<StoredFile> uploadImageWithSafetyCheck(std::string data, std::string fileName,
                                                                std::string contentType,
                                                                ByteProgress progress) override;
  boost::asio::awaitable<StoredFile> uploadImageWithSafetyCheck(std::filesystem::path file,
                                                                std::optional<std::string> contentType,
                                                                ByteProgress progress) override;
  boost::asio::awaitable<StoredFile> uploadVideo(std::string data, std::string fileName, std::string contentType,
                                                 ByteProgress progress) override;
  boost::asio::awaitable<StoredFile> uploadVideo(std::filesystem::path file, std::optional<std::string> contentType,
                                                 ByteProgress progress) override;
  boost::asio::awaitable<DownloadedFile> downloadImage(std::string remoteURL, std::filesystem::path destination,
                                                       ByteProgress progress) override;
  boost::asio::awaitable<DownloadedFile> downloadVideo(std::string remoteURL, std::filesystem::path destination,
                                                       ByteProgress progress) override;

  // The one upload road of the six uploads.
  boost::asio::awaitable<StoredFile> upload(StorageUploadSource source, std::string fileName, std::string contentType,
                                            storage_naming::StorageMediaType mediaType, bool checksSafety,
                                            ByteProgress progress);

  // The scheme is http or https and the host is not blank.
  static bool isHTTPURL(std::string_view url);

 private:
  struct TemporaryStorageConfiguration {
    std::string prefix;
    StorageConfiguration configuration;
  };

  boost::asio::awaitable<StoredFile> uploadFile(std::filesystem::path file, std::optional<std::string> contentType,
                                                storage_naming::StorageMediaType mediaType, bool checksSafety,
                                                ByteProgress progress);
  boost::asio::awaitable<StoredFile> runRoad(const StorageUploadSource& source, std::string fileName,
                                             std::string contentType, storage_naming::StorageMediaType mediaType,
                                             bool checksSafety, ByteProgress progress,
                                             orvina::platform::Clock::TimePoint startedAt);
  boost::asio::awaitable<TemporaryStorageConfiguration> fetchStorageConfiguration();
  boost::asio::awaitable<std::string> checkImage(const std::string& url);
  boost::asio::awaitable<DownloadedFile> download(std::string remoteURL, std::filesystem::path destination,
                                                  ByteProgress progress);
  std::string makeObjectKey(std::string_view prefix, std::string_view fileName) const;

  const std::shared_ptr<ApiServicing> apiService_;
  const std::shared_ptr<StorageManaging> storageManager_;
  const DateGenerator dateGenerator_;
  const IdentifierGenerator identifierGenerator_;
  const orvina::platform::Clock& clock_;
};

}  // namespace quva
