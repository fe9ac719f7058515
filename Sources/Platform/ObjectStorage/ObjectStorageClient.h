#pragma once

#include "Platform/Async/Clock.h"
#include "Platform/Http/HttpTransport.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A client of the object store for one upload: puts one object with a temporary credential, signed
// with the store's HMAC-SHA1 request signature. Nothing here logs, and neither the secret key nor the
// signature's inputs appear in any error text.
namespace orvina::platform::object_storage {

// The domain of the client's own PlatformErrors: a put the store refused (code: the HTTP status) or
// one that ran out of time (kTimedOutCode).
inline constexpr std::string_view kObjectStorageErrorDomain = "ObjectStorage";
inline constexpr std::int64_t kTimedOutCode = -1001;
inline constexpr std::string_view kTimedOutDescription = "The object storage request timed out.";

// Where puts go: the origin of the bucket ("https://bucket.cos.region.example.com" or
// "http://127.0.0.1:9000"), with the region it lies in.
struct ObjectStorageEndpoint {
  std::string origin;  // scheme, host and port only
  std::string region;
  bool useHttps = true;

  // The store's default endpoint of a region: "https://<bucket>.cos.<region>.<domainSuffix>".
  static ObjectStorageEndpoint defaultForRegion(std::string_view bucket, std::string_view region,
                                                std::string_view domainSuffix);
};

// A temporary credential, usable from `start` to `expiration`.
struct TemporaryCredential {
  std::string secretId;
  std::string secretKey;  // goes into the signature only
  std::string token;      // sent as the security token header
  Clock::WallTime start;
  Clock::WallTime expiration;

  // Complete, and `now` lies in its window.
  bool isValid(Clock::WallTime now) const;
};

struct PutObjectRequest {
  std::string bucket;
  std::string objectKey;  // not encoded
  std::string contentType;
  std::string region;
  TemporaryCredential credential;
  HttpBodySource body;  // shared bytes or a regular file
};

// Bytes sent so far, and the total the client expects (negative while it does not know it).
struct PutObjectProgress {
  std::int64_t sentNow = 0;
  std::int64_t totalSent = 0;
  std::int64_t totalExpected = -1;
};

struct ObjectStorageClientOptions {
  // The longest a put may take, connection included; measured on the client's Sleeper.
  Clock::Duration putTimeLimit = std::chrono::seconds(120);
};

// Thread-safe; made for one upload and used once. The put runs on the shared transport and resumes on
// the caller's executor; cancelling the caller aborts the transfer with the cancellation error.
class ObjectStorageClient {
 public:
  ObjectStorageClient(ObjectStorageEndpoint endpoint, std::shared_ptr<HttpTransport> transport, Sleeper& sleeper,
                      ObjectStorageClientOptions options = {});

  const ObjectStorageEndpoint& endpoint() const { return endpoint_; }

  // The URL the object is put to: the endpoint's origin, "/" and `encodedKey`.
  std::string objectUrl(std::string_view encodedKey) const;

  // Puts the object at `objectUrl(encodedKey)` and returns the store's response headers. Progress is
  // reported on the transport's thread as bytes go out. Throws PlatformError: the transport's for a
  // failed transfer, kObjectStorageErrorDomain with the HTTP status for a refusal, kTimedOutCode
  // when the time limit passed first (the transfer is then aborted).
  boost::asio::awaitable<std::vector<HttpHeader>> putObject(PutObjectRequest request, std::string encodedKey,
                                                            std::function<void(const PutObjectProgress&)> progress);

 private:
  const ObjectStorageEndpoint endpoint_;
  const std::shared_ptr<HttpTransport> transport_;
  Sleeper& sleeper_;
  const ObjectStorageClientOptions options_;
};

}  // namespace orvina::platform::object_storage
