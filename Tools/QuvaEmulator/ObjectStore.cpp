#include "QuvaEmulator/ObjectStore.h"

#include "Platform/ObjectStorage/RequestSignature.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

namespace orvina::emulator {

namespace {

namespace signing = platform::object_storage;
using loopback::RecordedRequest;
using loopback::ScriptedResponse;

ScriptedResponse xmlError(int status, std::string_view code, std::string_view message) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/xml"}};
  response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) + "</Code><Message>" +
                  std::string(message) + "</Message></Error>";
  return response;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      decoded.push_back(text[index]);
      continue;
    }
    if (index + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    const auto* first = text.data() + index + 1;
    if (std::from_chars(first, first + 2, value, 16).ptr != first + 2) return std::nullopt;
    decoded.push_back(char(value));
    index += 2;
  }
  return decoded;
}

std::optional<signing::NameValueList> decodeQuery(std::string_view query) {
  signing::NameValueList parameters;
  if (query.empty()) return parameters;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const auto item = query.substr(start, end - start);
    const auto equals = item.find('=');
    auto name = percentDecode(item.substr(0, equals));
    auto value = percentDecode(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    parameters.emplace_back(std::move(*name), std::move(*value));
    start = end + 1;
  }
  return parameters;
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::optional<std::pair<std::int64_t, std::int64_t>> readKeyTime(std::string_view text) {
  const auto separator = text.find(';');
  if (separator == std::string_view::npos) return std::nullopt;
  std::int64_t start = 0;
  std::int64_t end = 0;
  const auto first = text.substr(0, separator);
  const auto second = text.substr(separator + 1);
  if (std::from_chars(first.data(), first.data() + first.size(), start).ptr != first.data() + first.size() ||
      std::from_chars(second.data(), second.data() + second.size(), end).ptr != second.data() + second.size()) {
    return std::nullopt;
  }
  return std::pair{start, end};
}

// True when every "/"-separated segment of `key` is a name: no empty, "." or ".." segment, which a
// path-minded reader would resolve out of the credential's prefix.
bool hasOnlyNameSegments(std::string_view key) {
  for (std::size_t start = 0;;) {
    const auto end = std::min(key.find('/', start), key.size());
    const auto segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == key.size()) return true;
    start = end + 1;
  }
}

}  // namespace

ObjectStore::ObjectStore(std::string bucket, const FailureSwitches& switches, const platform::Clock& clock,
                         bool answerLocation)
    : bucket_(std::move(bucket)), switches_(switches), clock_(clock), answerLocation_(answerLocation) {}

void ObjectStore::issue(IssuedCredential credential) {
  std::lock_guard guard(lock_);
  // Bounded: each "/cos/sts" call issues one; an old one is dropped (ids are random, so any one).
  if (credentials_.size() >= kMaxCredentials) credentials_.erase(credentials_.begin());
  auto id = credential.accessKeyId;
  credentials_.insert_or_assign(std::move(id), std::move(credential));
}

bool ObjectStore::authenticates(const RecordedRequest& head) const {
  if (head.method != "PUT") return false;
  const auto authorization = signing::parseAuthorization(head.header("Authorization"));
  if (!authorization) return false;
  std::lock_guard guard(lock_);
  const auto found = credentials_.find(authorization->accessKeyId);
  return found != credentials_.end() &&
         signing::constantTimeEquals(head.header(kSecurityTokenHeader), found->second.sessionToken);
}

ScriptedResponse ObjectStore::handle(const RecordedRequest& request) {
  const std::string_view target = request.target;
  const auto queryStart = target.find('?');
  const auto key = percentDecode(target.substr(0, queryStart));
  if (!key || key->size() < 2 || key->front() != '/') return xmlError(400, "InvalidURI", "Could not parse the URI");
  const std::string objectKey = key->substr(1);
  if (request.method == "PUT") {
    if (!hasOnlyNameSegments(objectKey)) return xmlError(400, "InvalidURI", "The key has an empty, \".\" or \"..\" segment");
    return put(request, objectKey);
  }
  if (request.method == "GET") return get(objectKey);
  return xmlError(405, "MethodNotAllowed", "The method is not allowed");
}

ScriptedResponse ObjectStore::put(const RecordedRequest& request, const std::string& key) {
  if (switches_.isOn(FailureSwitch::putStalls)) return ScriptedResponse::stalled();
  if (switches_.isOn(FailureSwitch::putFails)) return xmlError(500, "InternalError", "The store failed");

  const auto authorization = signing::parseAuthorization(request.header("Authorization"));
  if (!authorization || authorization->algorithm != "sha1") {
    return xmlError(403, "AccessDenied", "Missing or malformed Authorization");
  }
  IssuedCredential credential;
  {
    std::lock_guard guard(lock_);
    const auto found = credentials_.find(authorization->accessKeyId);
    if (found == credentials_.end()) return xmlError(403, "InvalidAccessKeyId", "The access key id is unknown");
    credential = found->second;
  }
  const auto window = readKeyTime(authorization->keyTime);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
  if (!window || authorization->signTime != authorization->keyTime) {
    return xmlError(403, "AccessDenied", "Malformed key time");
  }
  if (clock_.wallNow() > credential.expiry) return xmlError(403, "ExpiredToken", "The security token has expired");
  const auto validUntil = credential.expiry == std::chrono::system_clock::time_point::max()
                              ? std::numeric_limits<std::int64_t>::max()
                              : std::chrono::duration_cast<std::chrono::seconds>(credential.expiry.time_since_epoch()).count();
  if (window->first > window->second || window->second > validUntil) {
    return xmlError(403, "AccessDenied", "The key time reaches past the credential's validity");
  }
  if (credential.issuedAt != std::chrono::system_clock::time_point::min() &&
      window->first < std::chrono::duration_cast<std::chrono::seconds>(credential.issuedAt.time_since_epoch()).count() -
                          kKeyTimeLeeway.count()) {
    return xmlError(403, "AccessDenied", "The key time starts before the credential was issued");
  }
  if (now < window->first || now > window->second) return xmlError(403, "AccessDenied", "Request has expired");
  if (!signing::constantTimeEquals(request.header(kSecurityTokenHeader), credential.sessionToken)) {
    return xmlError(403, "InvalidToken", "The security token is invalid");
  }
  // A virtual host names the bucket as its first label; an address does not.
  const std::string host = lowercase(request.header("Host"));
  if (!host.empty() && !std::isdigit(static_cast<unsigned char>(host.front())) && !host.starts_with("localhost") &&
      !host.starts_with(lowercase(bucket_) + ".")) {
    return xmlError(403, "AccessDenied", "The bucket is not this store's");
  }
  if (!key.starts_with(credential.prefix)) return xmlError(403, "AccessDenied", "The key is outside the credential's prefix");

  signing::SignableRequest signable{request.method, "/" + key, {}, {}};
  const std::string_view target = request.target;
  const auto queryStart = target.find('?');
  const auto parameters = decodeQuery(queryStart == std::string_view::npos ? std::string_view() : target.substr(queryStart + 1));
  if (!parameters) return xmlError(400, "InvalidURI", "Could not parse the query");
  for (const auto& name : authorization->parameterList) {
    const auto found = std::find_if(parameters->begin(), parameters->end(), [&](const auto& parameter) {
      return lowercase(signing::percentEncode(parameter.first)) == name;
    });
    if (found == parameters->end()) return xmlError(403, "AccessDenied", "A signed parameter is missing");
    signable.parameters.push_back(*found);
  }
  for (const auto& name : authorization->headerList) {
    const auto found = std::find_if(request.headers.begin(), request.headers.end(), [&](const auto& header) {
      return lowercase(signing::percentEncode(header.first)) == name;
    });
    if (found == request.headers.end()) return xmlError(403, "AccessDenied", "A signed header is missing");
    signable.headers.push_back(*found);
  }
  if (!signing::constantTimeEquals(signing::signRequest(credential.secretKey, authorization->keyTime, signable),
                                   authorization->signature)) {
    return xmlError(403, "SignatureDoesNotMatch", "The request signature does not match");
  }

  StoredObject object{request.body, request.header("Content-Type"),
                      "\"" + signing::sha1Hex(request.body).substr(0, 32) + "\""};
  ScriptedResponse response = ScriptedResponse::withStatus(200);
  response.headers = {{"ETag", object.etag}};
  if (answerLocation_) {
    std::string path = signing::percentEncode(key);
    for (auto slash = path.find("%2F"); slash != std::string::npos; slash = path.find("%2F", slash + 1)) {
      path.replace(slash, 3, "/");
    }
    response.headers.emplace_back("Location", "https://" + request.header("Host") + "/" + path);
  }
  std::lock_guard guard(lock_);
  objects_.insert_or_assign(key, std::move(object));
  return response;
}

std::optional<std::string> ObjectStore::objectBytes(std::string_view reference) const {
  if (const auto scheme = reference.find("://"); scheme != std::string_view::npos) {
    const auto path = reference.find('/', scheme + 3);
    reference = path == std::string_view::npos ? std::string_view() : reference.substr(path);
  }
  reference = reference.substr(0, reference.find('?'));
  while (reference.starts_with('/')) reference.remove_prefix(1);
  const auto key = percentDecode(reference);
  if (!key) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto found = objects_.find(*key);
  if (found == objects_.end()) return std::nullopt;
  return found->second.body;
}

ScriptedResponse ObjectStore::get(const std::string& key) const {
  std::lock_guard guard(lock_);
  const auto found = objects_.find(key);
  if (found == objects_.end()) return xmlError(404, "NoSuchKey", "The specified key does not exist");
  ScriptedResponse response = ScriptedResponse::withStatus(200);
  response.headers = {{"ETag", found->second.etag}};
  if (!found->second.contentType.empty()) response.headers.emplace_back("Content-Type", found->second.contentType);
  response.body = found->second.body;
  return response;
}

}  // namespace orvina::emulator
