#pragma once

#include "LoopbackHttps/LoopbackHttpsServer.h"
#include "QuvaEmulator/FailureSwitches.h"

#include "Platform/Async/Clock.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvina::emulator {

// A temporary credential the API handed out: good for puts into one bucket under one key prefix.
struct IssuedCredential {
  std::string accessKeyId;
  std::string secretKey;  // never logged
  std::string sessionToken;
  std::string prefix;
  // The end of the credential's validity: puts are refused after it ("ExpiredToken"), and a
  // signature's key time may not reach past it.
  std::chrono::system_clock::time_point expiry = std::chrono::system_clock::time_point::max();
  // When it was handed out: a signature's key time may not start more than kKeyTimeLeeway before.
  std::chrono::system_clock::time_point issuedAt = std::chrono::system_clock::time_point::min();
};

// The object store: PUT checks the request signature (key time window, within the credential's
// validity and starting no earlier than kKeyTimeLeeway before its issue; signed headers), the
// security token, the bucket, the key (no empty, "." or ".." segment) and the credential's key
// prefix, and keeps the object in memory under its key (keys are never file paths). GET serves a
// stored object to whoever names it, as an upload's URL is served: clients download by that URL
// alone. Keys hold the credential's random prefix, and nothing lists them without an API key.
// Errors are XML documents. Called on the HTTPS server's thread while the API issues credentials
// there too; guarded by a mutex because tests read it from theirs.
class ObjectStore {
 public:
  static constexpr std::string_view kSecurityTokenHeader = "x-cos-security-token";
  static constexpr std::size_t kMaxCredentials = 4096;
  // The largest object a put may carry (a program's reference picture is at most 4.5 MiB).
  static constexpr std::uint64_t kMaxObjectBytes = 16u << 20;
  // How far before a credential's issue a signature's key time may start: the clients start it a
  // minute early for clock skew.
  static constexpr std::chrono::seconds kKeyTimeLeeway{300};

  ObjectStore(std::string bucket, const FailureSwitches& switches, const platform::Clock& clock,
              bool answerLocation = false);

  void issue(IssuedCredential credential);
  loopback::ScriptedResponse handle(const loopback::RecordedRequest& request);
  // Whether a request's head is a put by the holder of an issued credential (its access key id and
  // security token), before its signature is checked.
  bool authenticates(const loopback::RecordedRequest& head) const;
  const std::string& bucket() const { return bucket_; }
  // The bytes of the object that `reference` names: an object key, its path ("/key", percent-encoded)
  // or a URL of it; none when the store does not hold it.
  std::optional<std::string> objectBytes(std::string_view reference) const;

 private:
  struct StoredObject {
    std::string body;
    std::string contentType;
    std::string etag;
  };
  loopback::ScriptedResponse put(const loopback::RecordedRequest& request, const std::string& key);
  loopback::ScriptedResponse get(const std::string& key) const;

  const std::string bucket_;
  const FailureSwitches& switches_;
  const platform::Clock& clock_;
  const bool answerLocation_;
  mutable std::mutex lock_;
  std::map<std::string, IssuedCredential> credentials_;
  std::map<std::string, StoredObject> objects_;
};

}  // namespace orvina::emulator
