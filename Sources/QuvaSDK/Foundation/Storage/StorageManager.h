#pragma once

#include "QuvaSDK/Foundation/Storage/StorageManaging.h"

#include "Platform/Async/Clock.h"
#include "Platform/Http/HttpTransport.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvina::platform {
struct Settings;
}

namespace quva {

struct StorageManagerOptions {
  // The public domain suffix of the store's default bucket addresses
  // ("https://<bucket>.cos.<region>.<suffix>").
  std::string publicDomainSuffix = "myqcloud.com";
  // The longest one put may take.
  std::chrono::seconds putTimeLimit{120};

  // QUVA_STORAGE_DOMAIN_SUFFIX and QUVA_STORAGE_PUT_TIMEOUT_SECONDS.
  static StorageManagerOptions fromSettings(const orvina::platform::Settings& settings);
};

// The transfer layer: puts objects through a fresh object-storage client per upload and fetches files
// into place. Thread-safe and stateless beyond its construction arguments, so any number of
// transfers run side by side on the callers' executors.
//
// How an upload works: the configuration is checked, the endpoint and a credential valid from 60 s
// before now to 1500 s after are made, and one signed PUT goes out (never over plain http to a host
// other than loopback). The put is bounded by the put time limit on the injected sleeper; a failed put
// writes the "Upload Failed" record with the client's error domain, code and text. The object's URL
// comes from the answer's Location, else from the endpoint or the bucket's default address.
class StorageManager final : public StorageManaging {
 public:
  StorageManager(std::shared_ptr<orvina::platform::HttpTransport> session,
                 const orvina::platform::Clock& clock = orvina::platform::SystemClock::shared(),
                 orvina::platform::Sleeper& sleeper = orvina::platform::AsioSleeper::shared(),
                 StorageManagerOptions options = {});

  boost::asio::awaitable<StoredFile> upload(StorageUploadSource source, std::string objectKey, std::string contentType,
                                            StorageConfiguration configuration, ByteProgress progress) override;

  boost::asio::awaitable<DownloadedFile> download(std::string remoteURL, std::filesystem::path destinationURL,
                                                  ByteProgress progress) override;

  // The checks of an upload's target, in order, on trimmed values; throws "UPLOAD_ERROR".
  static void validateUpload(const StorageUploadSource& source, std::string_view objectKey,
                             std::string_view contentType, const StorageConfiguration& configuration);
  // Non-empty and only ASCII letters, digits, "." and "-".
  static bool matchesIdentifier(std::string_view text);
  // The endpoint text as a URL: "https://" added when it has no scheme, the bucket put before a host
  // that begins with "cos.", and unless `preservePath` the path, query and fragment dropped.
  // Throws "UPLOAD_ERROR" "Storage endpoint is invalid".
  static std::string normalizedEndpoint(std::string_view endpoint, std::string_view bucket, bool preservePath);
  // Each "/"-separated piece percent-encoded for a URL path, "+", "?" and "#" included.
  static std::string encodeObjectKey(std::string_view objectKey);
  // The object's URL: the Location of the answer when it is an http(s) URL (or "//" form), else the
  // endpoint with its path, or the bucket's default address, then "/" and the encoded key.
  static std::string resolveObjectURL(std::optional<std::string> candidate, const StorageConfiguration& configuration,
                                      std::string_view objectKey, std::string_view publicDomainSuffix);
  // The first header whose name is exactly one of `keys`, tried in order.
  static std::optional<std::string> headerValue(std::initializer_list<std::string_view> keys,
                                                const std::vector<orvina::platform::HttpHeader>& headers);

 private:
  boost::asio::awaitable<StoredFile> put(StorageUploadSource source, std::string objectKey, std::string contentType,
                                         StorageConfiguration configuration, ByteProgress progress);

  const std::shared_ptr<orvina::platform::HttpTransport> session_;
  const orvina::platform::Clock& clock_;
  orvina::platform::Sleeper& sleeper_;
  const StorageManagerOptions options_;
};

}  // namespace quva
