/*
 * Uploads bytes or a file to object storage and works out the URL of the stored object. upload
 * wraps put so that failures come out as QuvaError. put validates its input, builds the endpoint,
 * credential and request, checks for cancellation, sends, then reads the URL and etag from the
 * answer's headers. Bucket, region and credential parts are trimmed wherever they are used, while
 * the object key is taken as given, so spaces around it belong to the name.
 */
#include "QuvaSDK/Foundation/Storage/StorageManager.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Storage/StorageErrorMessages.h"
#include "QuvaSDK/Foundation/Storage/StorageFileChecks.h"
#include "QuvaSDK/Foundation/Storage/StorageUploadLog.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Http/Url.h"
#include "Platform/ObjectStorage/ObjectStorageClient.h"
#include "Platform/Settings/Settings.h"
#include "Platform/Text/Text.h"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace quva {
namespace {

namespace asio = boost::asio;
namespace platform = orvina::platform;
namespace object_storage = orvina::platform::object_storage;
namespace messages = storage_messages;

[[noreturn]] void uploadError(std::string_view message) {
  throw QuvaError(QuvaErrorCode::uploadError, std::string(message));
}

using storage_checks::isRegularFile;
using storage_checks::lowercasedAscii;

// Plain http leaves the token, a replayable signature and the user's bytes readable on the way; it
// is allowed only where the way is this machine.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

object_storage::ObjectStorageEndpoint makeEndpoint(const StorageConfiguration& configuration,
                                                   std::string_view publicDomainSuffix) {
  const auto endpoint = orvina::text::trimmed(configuration.endpoint);
  const auto bucket = orvina::text::trimmed(configuration.bucket);
  const auto region = orvina::text::trimmed(configuration.region);
  // Without a configured endpoint, the address is derived from bucket, region and domain suffix.
  if (endpoint.empty()) return object_storage::ObjectStorageEndpoint::defaultForRegion(bucket, region, publicDomainSuffix);
  // Puts the bucket in front of a "cos." host and drops path, query and fragment, since only the
  // origin is wanted here.
  const auto url = StorageManager::normalizedEndpoint(endpoint, bucket, false);
  const auto parts = platform::parseUrlParts(url);
  if (!parts || parts->host.empty()) uploadError(messages::kEndpointInvalid);
  const bool useHttps = parts->scheme == "https";
  // Tested on the normalized URL, where an endpoint written without a scheme has already become
  // https; only an explicit http can fail here.
  if (!useHttps && !isLoopbackHost(parts->host)) uploadError(messages::kEndpointInvalid);
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port) origin += ":" + *parts->port;
  return {std::move(origin), region, useHttps};
}

object_storage::TemporaryCredential makeCredential(const StorageCredential& credential, platform::Clock::WallTime now) {
  object_storage::TemporaryCredential made{orvina::text::trimmed(credential.accessKeyID),
                                           orvina::text::trimmed(credential.secretAccessKey),
                                           orvina::text::trimmed(credential.sessionToken),
                                           now - std::chrono::seconds(60), now + std::chrono::seconds(1500)};
  if (!made.isValid(now)) uploadError(messages::kCredentialNotCreated);
  return made;
}

bool isPathAllowed(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // '/' is missing because encodeObjectKey lets it through itself. '%' is missing too, so a key
  // that is already encoded gets encoded again: "a%20b" becomes "a%2520b".
  return std::string_view("-._~!$&'()*,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

StorageManagerOptions StorageManagerOptions::fromSettings(const platform::Settings& settings) {
  return {settings.storageDomainSuffix, settings.storagePutTimeLimit};
}

StorageManager::StorageManager(std::shared_ptr<platform::HttpTransport> session, const platform::Clock& clock,
                               platform::Sleeper& sleeper, StorageManagerOptions options)
    : session_(std::move(session)), clock_(clock), sleeper_(sleeper), options_(std::move(options)) {}

bool StorageManager::matchesIdentifier(std::string_view text) {
  // The empty test is needed because all_of accepts an empty range. Plain comparisons keep the
  // result independent of the locale.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

void StorageManager::validateUpload(const StorageUploadSource& source, std::string_view objectKey,
                                    std::string_view contentType, const StorageConfiguration& configuration) {
  using orvina::text::trimmed;
  // The order of the checks decides which message is given when several inputs are wrong. None of
  // them touches the network.
  if (!matchesIdentifier(trimmed(configuration.bucket))) uploadError(messages::kBucketInvalid);
  if (!matchesIdentifier(trimmed(configuration.region))) uploadError(messages::kRegionInvalid);
  if (trimmed(objectKey).empty()) uploadError(messages::kObjectKeyInvalid);
  if (trimmed(contentType).empty()) uploadError(messages::kContentTypeEmpty);
  const auto& credential = configuration.credential;
  if (trimmed(credential.accessKeyID).empty() || trimmed(credential.secretAccessKey).empty() ||
      trimmed(credential.sessionToken).empty()) {
    uploadError(messages::kCredentialIncomplete);
  }
  // In-memory data is not checked, so an empty upload is accepted; a path must be absolute and
  // name a regular file.
  if (!source.isData() && !isRegularFile(source.path())) uploadError(messages::kUploadFileUnavailable);
}

std::string StorageManager::normalizedEndpoint(std::string_view endpoint, std::string_view bucket, bool preservePath) {
  std::string text = orvina::text::trimmed(endpoint);
  // A bare host defaults to https: "cos.example.com" with bucket "b1" ends up with the host
  // "b1.cos.example.com".
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parts = platform::parseUrlParts(text);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    uploadError(messages::kEndpointInvalid);
  }
  // Lower-cased for the comparison only. A host that already starts with the bucket does not begin
  // with "cos.", so it is not prefixed twice.
  if (lowercasedAscii(parts->host).starts_with("cos.")) parts->host = std::string(bucket) + "." + parts->host;
  // makeEndpoint needs the bare origin, while resolveObjectURL keeps a configured path as a prefix
  // of the object's URL.
  if (!preservePath) {
    parts->path = "/";
    parts->query.reset();
    parts->fragment.reset();
  }
  auto url = platform::buildUrl(*parts);
  if (!url) uploadError(messages::kEndpointInvalid);
  return std::move(*url);
}

std::string StorageManager::encodeObjectKey(std::string_view objectKey) {
  // Checked up front, because the loop works byte by byte and would not notice broken sequences.
  if (!orvina::text::isValidUtf8(objectKey)) uploadError(messages::kObjectKeyNotEncodable);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(objectKey.size());
  for (const char c : objectKey) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || isPathAllowed(byte)) {
      encoded += c;
    } else {
      // Each byte becomes two upper-case hex digits, high half first: a space turns into "%20" and
      // "é", two bytes in UTF-8, into "%C3%A9".
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  return encoded;
}

std::string StorageManager::resolveObjectURL(std::optional<std::string> candidate,
                                             const StorageConfiguration& configuration, std::string_view objectKey,
                                             std::string_view publicDomainSuffix) {
  const std::string trimmedCandidate = orvina::text::trimmed(candidate.value_or(std::string()));
  // A scheme-relative location such as "//b1.example.com/k" is completed with https.
  if (trimmedCandidate.starts_with("//")) {
    const std::string withScheme = "https:" + trimmedCandidate;
    if (platform::parseUrlParts(withScheme)) return withScheme;
  }
  // An absolute http or https location is returned unchanged. An empty candidate or one with
  // another scheme falls through to a URL built from the configuration.
  if (const auto parts = platform::parseUrlParts(trimmedCandidate);
      parts && (parts->scheme == "http" || parts->scheme == "https")) {
    return trimmedCandidate;
  }
  const std::string endpoint = orvina::text::trimmed(configuration.endpoint);
  const std::string bucket = orvina::text::trimmed(configuration.bucket);
  std::string base = !endpoint.empty() ? normalizedEndpoint(endpoint, bucket, true)
                                       : "https://" + bucket + ".cos." + orvina::text::trimmed(configuration.region) +
                                             "." + std::string(publicDomainSuffix);
  const auto first = base.find_first_not_of('/');
  const auto last = base.find_last_not_of('/');
  base = first == std::string::npos ? std::string() : base.substr(first, last - first + 1);
  std::string url = base + "/" + encodeObjectKey(objectKey);
  if (!platform::parseUrlParts(url)) uploadError(messages::kObjectUrlNotBuilt);
  return url;
}

std::optional<std::string> StorageManager::headerValue(std::initializer_list<std::string_view> keys,
                                                       const std::vector<platform::HttpHeader>& headers) {
  // The order of the keys is the order of preference, whatever the order of the headers. Names are
  // compared exactly, which is why callers list several spellings.
  for (const auto key : keys) {
    for (const auto& header : headers) {
      if (header.name == key) return header.value;
    }
  }
  return std::nullopt;
}

asio::awaitable<StoredFile> StorageManager::upload(StorageUploadSource source, std::string objectKey,
                                                   std::string contentType, StorageConfiguration configuration,
                                                   ByteProgress progress) {
  try {
    co_return co_await put(std::move(source), std::move(objectKey), std::move(contentType), std::move(configuration),
                           std::move(progress));
  } catch (const QuvaError&) {
    // Errors from validation and from put already carry their code and text, so they pass through
    // unchanged; the handler below converts what is left.
    throw;
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw QuvaError(QuvaErrorCode::cancelled, std::string(messages::kUploadCancelled));
    throw QuvaError(QuvaErrorCode::uploadError, localizedDescription(error));
  }
}

asio::awaitable<StoredFile> StorageManager::put(StorageUploadSource source, std::string objectKey,
                                                std::string contentType, StorageConfiguration configuration,
                                                ByteProgress progress) {
  // Must come first: the steps below build on the bucket, region and credential it has accepted.
  validateUpload(source, objectKey, contentType, configuration);
  const std::string bucket = orvina::text::trimmed(configuration.bucket);
  const std::string region = orvina::text::trimmed(configuration.region);
  auto endpoint = makeEndpoint(configuration, options_.publicDomainSuffix);
  auto credential = makeCredential(configuration.credential, clock_.wallNow());
  // Done before the request is built, so a key that cannot be encoded fails with nothing sent. The
  // client gets both forms, the plain key in the request and the encoded one beside it.
  const std::string encodedKey = encodeObjectKey(objectKey);

  object_storage::ObjectStorageClient client(std::move(endpoint), session_, sleeper_,
                                             {std::chrono::duration_cast<platform::Clock::Duration>(options_.putTimeLimit)});
  object_storage::PutObjectRequest request{bucket, objectKey, contentType, region, std::move(credential), {}};
  if (source.isData()) {
    request.body.bytes = source.bytes();
  } else {
    request.body.file = source.path();
  }
  std::function<void(const object_storage::PutObjectProgress&)> sent;
  if (progress) {
    // Captures progress by value, so the callback does not depend on the parameter. An expected
    // total below zero is reported as 0.
    sent = [progress](const object_storage::PutObjectProgress& report) {
      progress(report.totalSent, std::max<std::int64_t>(report.totalExpected, 0));
    };
  }

  // A caller that gave up before the put sends nothing.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw QuvaError(QuvaErrorCode::cancelled, std::string(messages::kUploadCancelled));
  }
  // Taken after the cancellation check, so the logged time covers the put alone.
  const auto startedAt = clock_.now();
  std::vector<platform::HttpHeader> headers;
  try {
    headers = co_await client.putObject(std::move(request), encodedKey, std::move(sent));
  } catch (const std::exception& error) {
    // Logged before the translation below, so the log receives the original exception;
    // cancellations are logged here too.
    logPutFailure(error, clock_.now() - startedAt);
    if (platform::isCancellation(error)) throw QuvaError(QuvaErrorCode::cancelled, std::string(messages::kUploadCancelled));
    throw QuvaError(QuvaErrorCode::uploadError, localizedDescription(error));
  }

  // Uses configuration and objectKey after the put, which is why the request was given copies of
  // them and only the credential was moved.
  auto url = resolveObjectURL(headerValue({"Location", "location"}, headers), configuration, objectKey,
                              options_.publicDomainSuffix);
  std::optional<std::string> etag;
  if (auto tag = headerValue({"Etag", "ETag", "etag"}, headers)) {
    auto trimmedTag = orvina::text::trimmed(*tag);
    // A blank tag counts as none. Only surrounding whitespace is trimmed, so quotes in the
    // header's value are kept.
    if (!trimmedTag.empty()) etag = std::move(trimmedTag);
  }
  co_return StoredFile{std::move(url), std::move(objectKey), std::move(etag)};
}

}  // namespace quva
