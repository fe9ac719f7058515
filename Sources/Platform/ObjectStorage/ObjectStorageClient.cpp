/*
 * Puts one object into the store over HTTP. putObject takes the host from the endpoint's origin
 * and the length from the body, signs both together with the content type, and hands the request
 * to the shared transport under a time limit. The outcome becomes either a PlatformError or the
 * response headers. The client's own members stay as constructed; the state of a put lives in its
 * coroutine.
 */
#include "Platform/ObjectStorage/ObjectStorageClient.h"

#include "Platform/Async/Timeout.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Http/Url.h"
#include "Platform/ObjectStorage/RequestSignature.h"

#include <sys/stat.h>

#include <cerrno>

namespace orvina::platform::object_storage {
namespace {

constexpr std::string_view kSecurityTokenHeader = "x-cos-security-token";

// Drops the fraction of a second: 1700000000.9 becomes 1700000000.
std::int64_t secondsSince1970(Clock::WallTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The text between <Message> and </Message> of the store's XML error, if any.
std::string storeMessage(const std::string& body) {
  const auto open = body.find("<Message>");
  const auto close = body.find("</Message>");
  // An empty result makes putObject leave the message out. Past this check the length below cannot
  // go under zero.
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  // 9 is the length of "<Message>": in "<Message>Denied</Message>" open is 0 and close is 15, so 6
  // characters are taken from position 9.
  return body.substr(open + 9, close - open - 9);
}

// Bytes in memory take precedence over the file. A file is only measured here, so it must keep its
// size until it is sent: the length is part of the signature.
std::int64_t bodySize(const HttpBodySource& body) {
  if (body.bytes) return static_cast<std::int64_t>(body.bytes->size());
  struct stat status {};
  if (::stat(body.file.c_str(), &status) != 0) throwSystemError(errno, "Cannot read the upload file");
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

ObjectStorageEndpoint ObjectStorageEndpoint::defaultForRegion(std::string_view bucket, std::string_view region,
                                                              std::string_view domainSuffix) {
  return {"https://" + std::string(bucket) + ".cos." + std::string(region) + "." + std::string(domainSuffix),
          std::string(region), true};
}

// The window is half-open: from 100 to 200, the times 100 and 199 pass and 200 does not.
bool TemporaryCredential::isValid(Clock::WallTime now) const {
  return !secretId.empty() && !secretKey.empty() && !token.empty() && start <= now && now < expiration;
}

// The sleeper is kept by reference and must outlive the client.
ObjectStorageClient::ObjectStorageClient(ObjectStorageEndpoint endpoint, std::shared_ptr<HttpTransport> transport,
                                         Sleeper& sleeper, ObjectStorageClientOptions options)
    : endpoint_(std::move(endpoint)),
      transport_(std::move(transport)),
      sleeper_(sleeper),
      options_(options) {}

// Encodes nothing and adds the slash itself, so a key with a leading slash would give two.
std::string ObjectStorageClient::objectUrl(std::string_view encodedKey) const {
  return endpoint_.origin + "/" + std::string(encodedKey);
}

boost::asio::awaitable<std::vector<HttpHeader>> ObjectStorageClient::putObject(
    PutObjectRequest request, std::string encodedKey, std::function<void(const PutObjectProgress&)> progress) {
  const auto origin = parseUrlParts(endpoint_.origin);
  if (!origin || origin->host.empty()) throw PlatformError(std::string(kObjectStorageErrorDomain), 0, "The endpoint is invalid");
  const std::string host = origin->port ? origin->host + ":" + *origin->port : origin->host;
  const std::string contentLength = std::to_string(bodySize(request.body));

  const KeyTime keyTime{secondsSince1970(request.credential.start), secondsSince1970(request.credential.expiration)};
  // The path is signed decoded while the URL carries the encoded key, so objectKey and encodedKey
  // must name the same object. The security token is sent but not signed.
  const SignableRequest signable{"PUT",
                                 "/" + request.objectKey,
                                 {},
                                 {{"Host", host}, {"Content-Type", request.contentType}, {"Content-Length", contentLength}}};

  HttpTransferRequest put;
  put.request.method = "PUT";
  put.request.url = objectUrl(encodedKey);
  put.request.headers = {{"Host", host},
                 {"Content-Type", request.contentType},
                 {"Content-Length", contentLength},
                 {std::string(kSecurityTokenHeader), request.credential.token},
                 {"Authorization",
                  authorizationHeader(request.credential.secretId, request.credential.secretKey, keyTime, signable)}};
  // Moved only now, because bodySize had to read the body first.
  put.streamedBody = std::move(request.body);
  put.request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.putTimeLimit);
  if (progress) {
    // Turns running totals into steps and drops reports without growth: totals of 100, 100 and 250
    // give steps of 100 and 150.
    put.onProgress = [progress = std::move(progress), last = std::int64_t{0}](const HttpTransferProgress& now) mutable {
      if (now.sent <= last) return;
      const PutObjectProgress report{now.sent - last, now.sent, now.expectedToSend > 0 ? now.expectedToSend : -1};
      last = now.sent;
      progress(report);
    };
  }

  auto response = co_await withTimeout(sleeper_, options_.putTimeLimit, transport_->transfer(std::move(put)));
  if (!response) {
    throw PlatformError(std::string(kObjectStorageErrorDomain), kTimedOutCode, std::string(kTimedOutDescription));
  }
  // Redirects count as refusals too.
  if (response->statusCode < 200 || response->statusCode > 299) {
    std::string description = "The object store refused the upload with HTTP " + std::to_string(response->statusCode);
    if (const auto message = storeMessage(response->body); !message.empty()) description += ": " + message;
    throw PlatformError(std::string(kObjectStorageErrorDomain), response->statusCode, std::move(description));
  }
  co_return std::move(response->headers);
}

}  // namespace orvina::platform::object_storage
