/*
 * Keeps uploaded objects in memory and serves them over a small PUT and GET interface, within a
 * limit on the bytes held. A credential must be issued before a PUT can pass; put() then checks
 * its key time, token, key prefix and signature before anything is stored. Objects are tied to the
 * sessions that read them, and closing a session changes the rank that decides what
 * makeRoomLocked() may drop. One mutex guards the credentials, the objects, the rank queues, the
 * session index and the byte count, which must change together; methods ending in "Locked" expect
 * it to be held.
 */
#include "QuvaEmulator/ObjectStore.h"

#include "Platform/ObjectStorage/RequestSignature.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace orvina::emulator {

namespace {

namespace signing = platform::object_storage;
using loopback::RecordedRequest;
using loopback::ScriptedResponse;

// The code and message go into the XML unescaped, so they must not contain "<" or "&"; the callers
// here pass fixed texts.
ScriptedResponse xmlError(int status, std::string_view code, std::string_view message) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/xml"}};
  response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) + "</Code><Message>" +
                  std::string(message) + "</Message></Error>";
  return response;
}

// Gives none for an escape that is cut short or not hexadecimal, such as "%2" or "%zz". A "+"
// stays a plus sign.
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
  // Without this return the loop would yield one parameter with an empty name.
  if (query.empty()) return parameters;
  std::size_t start = 0;
  // An item without "=" gets an empty value: "a=1&b" gives ("a", "1") and ("b", "").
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
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char may hold.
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
    // Tested before the end is, so a trailing slash fails too: "a/" ends in an empty segment.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == key.size()) return true;
    start = end + 1;
  }
}

}  // namespace

ObjectStore::ObjectStore(std::string bucket, const FailureSwitches& switches, const platform::Clock& clock,
                         bool answerLocation, std::uint64_t maxStoredBytes)
    : bucket_(std::move(bucket)),
      switches_(switches),
      clock_(clock),
      answerLocation_(answerLocation),
      maxStoredBytes_(maxStoredBytes) {}

ScriptedResponse ObjectStore::uploadsBusy() {
  auto answer = xmlError(503, "SlowDown", "Too many uploads are on their way: try again later");
  answer.headers.emplace_back("Retry-After", "1");
  return answer;
}

void ObjectStore::issue(IssuedCredential credential) {
  std::lock_guard guard(lock_);
  // Bounded: each "/cos/sts" call issues one; an old one is dropped (ids are random, so any one).
  if (credentials_.size() >= kMaxCredentials) credentials_.erase(credentials_.begin());
  // Copied first, since the credential is moved from in the next statement.
  auto id = credential.accessKeyId;
  credentials_.insert_or_assign(std::move(id), std::move(credential));
}

// Judges by the head alone: a PUT with a known access key id and that credential's session token.
// The signature, the key time and the prefix are left to put().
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
  // Decoded before the segments are checked, so "/a/%2E%2E/b" is seen as "/a/../b" and refused.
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
  // The switches come before every check, so they act on badly signed requests too; a stall wins
  // when both are on.
  if (switches_.isOn(FailureSwitch::putStalls)) return ScriptedResponse::stalled();
  if (switches_.isOn(FailureSwitch::putFails)) return xmlError(500, "InternalError", "The store failed");

  const auto authorization = signing::parseAuthorization(request.header("Authorization"));
  if (!authorization || authorization->algorithm != "sha1") {
    return xmlError(403, "AccessDenied", "Missing or malformed Authorization");
  }
  // A copy, so that the checks and hashing below run without the lock, and the credential may be
  // dropped from the map meanwhile.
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
  // An expiry of time_point::max() means no limit and becomes the largest integer. With an expiry
  // at second 11800, a key time of "10000;11500" passes here and "10000;12000" is refused.
  const auto validUntil = credential.expiry == std::chrono::system_clock::time_point::max()
                              ? std::numeric_limits<std::int64_t>::max()
                              : std::chrono::duration_cast<std::chrono::seconds>(credential.expiry.time_since_epoch()).count();
  if (window->first > window->second || window->second > validUntil) {
    return xmlError(403, "AccessDenied", "The key time reaches past the credential's validity");
  }
  // An issue time of time_point::min() sets no lower bound. Otherwise the leeway admits a key time
  // that starts a little before the issue, as from a signer whose clock runs behind.
  if (credential.issuedAt != std::chrono::system_clock::time_point::min() &&
      window->first < std::chrono::duration_cast<std::chrono::seconds>(credential.issuedAt.time_since_epoch()).count() -
                          kKeyTimeLeeway.count()) {
    return xmlError(403, "AccessDenied", "The key time starts before the credential was issued");
  }
  // Both ends of the window are inclusive, in whole seconds.
  if (now < window->first || now > window->second) return xmlError(403, "AccessDenied", "Request has expired");
  if (!signing::constantTimeEquals(request.header(kSecurityTokenHeader), credential.sessionToken)) {
    return xmlError(403, "InvalidToken", "The security token is invalid");
  }
  // A virtual host names the bucket as its first label; an address does not.
  const std::string host = lowercase(request.header("Host"));
  // The dot after the bucket matters: without it the bucket "pics" would also match a host
  // starting with "pics2.". Hosts that are empty, start with a digit or start with "localhost"
  // skip the comparison.
  if (!host.empty() && !std::isdigit(static_cast<unsigned char>(host.front())) && !host.starts_with("localhost") &&
      !host.starts_with(lowercase(bucket_) + ".")) {
    return xmlError(403, "AccessDenied", "The bucket is not this store's");
  }
  if (!key.starts_with(credential.prefix)) return xmlError(403, "AccessDenied", "The key is outside the credential's prefix");

  // Rebuilds what the client signed: the method, the decoded path, and just those parameters and
  // headers that its Authorization lists. One that is listed but absent ends the request; one that
  // is present but unlisted does not enter the signature.
  signing::SignableRequest signable{request.method, "/" + key, {}, {}};
  const std::string_view target = request.target;
  const auto queryStart = target.find('?');
  const auto parameters = decodeQuery(queryStart == std::string_view::npos ? std::string_view() : target.substr(queryStart + 1));
  if (!parameters) return xmlError(400, "InvalidURI", "Could not parse the query");
  for (const auto& name : authorization->parameterList) {
    const auto found = std::find_if(parameters->begin(), parameters->end(), [&](const auto& parameter) {
      // Listed names are compared in percent-encoded lowercase form, so the list must hold
      // "content-type" for a header sent as "Content-Type".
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

  StoredObject object;
  // Shared and immutable, so get() and objectForSession() hand out the same bytes without copying,
  // and a reader keeps them even after the object is dropped.
  object.body = std::make_shared<const std::string>(request.body);
  object.contentType = request.header("Content-Type");
  // The first 32 of the 40 hexadecimal digits of the body's SHA-1, in the quotes an ETag requires.
  object.etag = "\"" + signing::sha1Hex(request.body).substr(0, 32) + "\"";
  ScriptedResponse response = ScriptedResponse::withStatus(200);
  response.headers = {{"ETag", object.etag}};
  if (answerLocation_) {
    std::string path = signing::percentEncode(key);
    // Encoding also turned the separators into "%2F"; they are restored to keep the path's
    // segments. The key "a b/c.jpg" ends as "a%20b/c.jpg". A percent sign in the key itself has
    // become "%25", so it cannot be mistaken for a separator.
    for (auto slash = path.find("%2F"); slash != std::string::npos; slash = path.find("%2F", slash + 1)) {
      path.replace(slash, 3, "/");
    }
    response.headers.emplace_back("Location", "https://" + request.header("Host") + "/" + path);
  }
  std::lock_guard guard(lock_);
  // Room is made before the insert, and success also removes any object under the same key, so the
  // emplace below finds the key free.
  if (!makeRoomLocked(costOf(key, object), key)) {
    return xmlError(503, "SlowDown", "The store is full of objects that open sessions still need: try again later");
  }
  // Sequence numbers only grow, so a queue's order is the order of storing. A replacement takes a
  // new number and starts without readers.
  object.sequence = nextSequence_++;
  object.storedAt = clock_.now();
  const auto stored = objects_.emplace(key, std::move(object)).first;
  storedBytes_ += costOf(stored->first, stored->second);
  // Goes through the stored entry, because the local object has been moved from.
  queues_[stored->second.rank()].emplace(stored->second.sequence, stored->first);
  return response;
}

// The fixed overhead makes even empty objects count towards the limit. Key and body do not change
// once stored, so the amount subtracted at a drop equals the amount added.
std::uint64_t ObjectStore::costOf(const std::string& key, const StoredObject& object) {
  return key.size() + object.body->size() + kObjectOverheadBytes;
}

// The caller must read the rank before it changes the object's readers; otherwise the old queue
// cannot be found and would keep a stale entry. The sequence is kept, so the object holds its
// place by age in the new queue.
void ObjectStore::reRankLocked(Objects::iterator object, Rank before) {
  const Rank now = object->second.rank();
  if (now == before) return;
  queues_[before].erase(object->second.sequence);
  queues_[now].emplace(object->second.sequence, object->first);
}

void ObjectStore::dropLocked(Objects::iterator object) {
  storedBytes_ -= costOf(object->first, object->second);
  queues_[object->second.rank()].erase(object->second.sequence);
  for (const auto& session : object->second.readers) {
    if (const auto keys = sessionObjects_.find(session); keys != sessionObjects_.end()) keys->second.erase(object->first);
  }
  // Comes last, since the lines above still need the object's key, sequence, rank and readers.
  objects_.erase(object);
}

// Chooses first and drops afterwards, so a false result leaves the store untouched, including the
// object that was to be replaced. Only the two queues walked here offer candidates.
bool ObjectStore::makeRoomLocked(std::uint64_t incoming, const std::string& replacing) {
  // The object the put replaces goes in any case, but only once the put is sure to be stored.
  std::vector<Objects::iterator> dropped;
  if (const auto replaced = objects_.find(replacing); replaced != objects_.end()) dropped.push_back(replaced);
  std::uint64_t freed = dropped.empty() ? 0 : costOf(replacing, dropped.front()->second);
  // With a limit of 100, 90 stored, a replaced object of 20 and 40 incoming, 90 - 20 + 40 = 110,
  // so at least 10 more must be freed.
  const auto enough = [&] { return storedBytes_ - freed + incoming <= maxStoredBytes_; };
  // Then what may go, in the order it goes: closed sessions' objects, then unread ones past their hold.
  for (const auto& [sequence, key] : queues_[readByClosedSessions]) {
    if (enough()) break;
    // Already counted above; counting it twice would overstate what is freed and drop it twice.
    if (key == replacing) continue;
    dropped.push_back(objects_.find(key));
    freed += costOf(key, dropped.back()->second);
  }
  const auto now = clock_.now();
  for (const auto& [sequence, key] : queues_[unread]) {
    if (enough()) break;
    if (key == replacing) continue;
    const auto object = objects_.find(key);
    if (now - object->second.storedAt < kUnclaimedHold) break;  // and so is every younger one
    dropped.push_back(object);
    freed += costOf(key, object->second);
  }
  if (!enough()) return false;
  // Left until both walks are over, because dropLocked() erases from the queues they iterate.
  for (const auto object : dropped) dropLocked(object);
  return true;
}

std::optional<std::string> ObjectStore::keyOf(std::string_view reference) {
  if (const auto scheme = reference.find("://"); scheme != std::string_view::npos) {
    const auto path = reference.find('/', scheme + 3);
    reference = path == std::string_view::npos ? std::string_view() : reference.substr(path);
  }
  // The query is cut before decoding, so an escaped "%3F" stays part of the key.
  reference = reference.substr(0, reference.find('?'));
  while (reference.starts_with('/')) reference.remove_prefix(1);
  return percentDecode(reference);
}

// Returns a copy and records no reader, so the call does not affect what may be dropped.
std::optional<std::string> ObjectStore::objectBytes(std::string_view reference) const {
  const auto key = keyOf(reference);
  if (!key) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto found = objects_.find(*key);
  if (found == objects_.end()) return std::nullopt;
  return *found->second.body;
}

// A successful lookup also makes the session a reader of the object, which lasts until
// sessionClosed().
ObjectStore::SessionReference ObjectStore::objectForSession(std::string_view reference, const std::string& sessionId) {
  const auto key = keyOf(reference);
  if (!key) return {};
  std::lock_guard guard(lock_);
  const auto found = objects_.find(*key);
  if (found == objects_.end()) {
    // Tells a missing upload from a plain name: a key under the prefix of a credential still kept
    // counts as an upload. An empty prefix is passed over because every key would match it.
    const bool namesUpload = std::any_of(credentials_.begin(), credentials_.end(), [&](const auto& credential) {
      return !credential.second.prefix.empty() && key->starts_with(credential.second.prefix);
    });
    return {nullptr, namesUpload};
  }
  const Rank before = found->second.rank();
  // Both directions are kept in step: the object knows its readers, and the session its objects,
  // so that closing need not search the whole store. A repeated read adds nothing.
  if (found->second.readers.insert(sessionId).second) sessionObjects_[sessionId].insert(found->first);
  reRankLocked(found, before);
  return {found->second.body, true};
}

void ObjectStore::sessionClosed(const std::string& sessionId) {
  std::lock_guard guard(lock_);
  const auto keys = sessionObjects_.find(sessionId);
  if (keys == sessionObjects_.end()) return;
  // The session's set of keys is not altered inside the loop: reRankLocked() touches only the
  // queues. The set goes once all its objects are updated.
  for (const auto& key : keys->second) {
    const auto object = objects_.find(key);
    if (object == objects_.end()) continue;
    const Rank before = object->second.rank();
    object->second.readers.erase(sessionId);
    object->second.readByClosedSession = true;
    reRankLocked(object, before);
  }
  sessionObjects_.erase(keys);
}

std::uint64_t ObjectStore::storedBytes() const {
  std::lock_guard guard(lock_);
  return storedBytes_;
}

ScriptedResponse ObjectStore::get(const std::string& key) const {
  std::lock_guard guard(lock_);
  const auto found = objects_.find(key);
  if (found == objects_.end()) return xmlError(404, "NoSuchKey", "The specified key does not exist");
  ScriptedResponse response = ScriptedResponse::withStatus(200);
  response.headers = {{"ETag", found->second.etag}};
  if (!found->second.contentType.empty()) response.headers.emplace_back("Content-Type", found->second.contentType);
  // Hands over the shared body, so no large copy is made while the lock is held.
  response.sharedBody = found->second.body;
  return response;
}

}  // namespace orvina::emulator
