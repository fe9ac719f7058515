#pragma once

#include "LoopbackHttps/LoopbackHttpsServer.h"
#include "QuvaEmulator/FailureSwitches.h"

#include "Platform/Async/Clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// alone; the answer shares the stored bytes, never a copy. Keys hold the credential's random prefix,
// and nothing lists them without an API key. Errors are XML documents.
//
// Bounded in bytes: every object counts its body, its key and kObjectOverheadBytes against
// `maxStoredBytes`. An object a session's bot has read (its reference picture) is that session's,
// and an object no bot has read yet may be a reference whose start is still coming. A put that would
// pass the bound first drops, oldest first, objects only closed sessions read, then objects no bot
// has read within kUnclaimedHold of their put; it never drops an object an open session read, nor a
// fresh one. When that cannot make room, the put is refused (503, "SlowDown") and nothing is
// dropped: the uploader learns it at once, instead of a session losing its reference unseen. A
// dropped object's bytes live on only while answers that share them are being written.
//
// Called on the HTTPS server's thread while the API issues credentials there too, and by the bots;
// guarded by a mutex because tests read it from theirs.
class ObjectStore {
 public:
  static constexpr std::string_view kSecurityTokenHeader = "x-cos-security-token";
  static constexpr std::size_t kMaxCredentials = 4096;
  // The largest object a put may carry (a program's reference picture is at most 4.5 MiB).
  static constexpr std::uint64_t kMaxObjectBytes = 16u << 20;
  // How far before a credential's issue a signature's key time may start: the clients start it a
  // minute early for clock skew.
  static constexpr std::chrono::seconds kKeyTimeLeeway{300};
  // What the store holds at most by default: room for the reference pictures of every open session
  // at the programs' largest size, several times over.
  static constexpr std::uint64_t kDefaultMaxStoredBytes = 128u << 20;
  // What an object costs besides its body and key: its entry and bookkeeping.
  static constexpr std::uint64_t kObjectOverheadBytes = 256;
  // How long an object no bot has read is kept for the start that names it: far longer than a client
  // takes from its upload through the session's creation and join to its start.
  static constexpr std::chrono::minutes kUnclaimedHold{5};

  // `maxStoredBytes` is at least kMaxObjectBytes plus the overhead of one object.
  ObjectStore(std::string bucket, const FailureSwitches& switches, const platform::Clock& clock,
              bool answerLocation = false, std::uint64_t maxStoredBytes = kDefaultMaxStoredBytes);

  // The answer to a put refused unread because too many upload bytes are on their way already.
  static loopback::ScriptedResponse uploadsBusy();

  void issue(IssuedCredential credential);
  loopback::ScriptedResponse handle(const loopback::RecordedRequest& request);
  // Whether a request's head is a put by the holder of an issued credential (its access key id and
  // security token), before its signature is checked.
  bool authenticates(const loopback::RecordedRequest& head) const;
  const std::string& bucket() const { return bucket_; }
  // The bytes of the object that `reference` names: an object key, its path ("/key", percent-encoded)
  // or a URL of it; none when the store does not hold it.
  std::optional<std::string> objectBytes(std::string_view reference) const;
  // A reference as the store has it for a session's bot.
  struct SessionReference {
    std::shared_ptr<const std::string> bytes;  // shared with the store; none when it does not hold it
    bool namesUpload = false;  // it names a key within an issued credential's prefix, held or not
  };
  // The object `reference` names, for the bot of session `sessionId`: the object is that session's
  // from then on.
  SessionReference objectForSession(std::string_view reference, const std::string& sessionId);
  // The session has closed: its objects are the first to go when the store needs room.
  void sessionClosed(const std::string& sessionId);
  // What the objects held count against the bound.
  std::uint64_t storedBytes() const;

 private:
  // Which objects go first when room is needed (see the class comment).
  enum Rank : std::size_t { readByClosedSessions, unread, readByOpenSessions, kRanks };
  struct StoredObject {
    std::shared_ptr<const std::string> body;
    std::string contentType;
    std::string etag;
    std::uint64_t sequence = 0;     // when it was stored: lower is older
    platform::Clock::TimePoint storedAt;
    std::set<std::string> readers;  // the open sessions whose bot read it
    bool readByClosedSession = false;
    Rank rank() const { return !readers.empty() ? readByOpenSessions : readByClosedSession ? readByClosedSessions : unread; }
  };
  using Objects = std::map<std::string, StoredObject>;

  loopback::ScriptedResponse put(const loopback::RecordedRequest& request, const std::string& key);
  loopback::ScriptedResponse get(const std::string& key) const;
  // The key an object key, its path ("/key", percent-encoded) or a URL of it names.
  static std::optional<std::string> keyOf(std::string_view reference);
  static std::uint64_t costOf(const std::string& key, const StoredObject& object);
  // Moves an object to its current rank's queue after its readers changed.
  void reRankLocked(Objects::iterator object, Rank before);
  void dropLocked(Objects::iterator object);
  // Drops the object under key `replacing` and others in order until `incoming` more bytes fit
  // within the bound; false, with nothing dropped, when they cannot be made to fit.
  bool makeRoomLocked(std::uint64_t incoming, const std::string& replacing);

  const std::string bucket_;
  const FailureSwitches& switches_;
  const platform::Clock& clock_;
  const bool answerLocation_;
  const std::uint64_t maxStoredBytes_;
  mutable std::mutex lock_;
  std::map<std::string, IssuedCredential> credentials_;
  Objects objects_;
  std::array<std::map<std::uint64_t, std::string>, kRanks> queues_;  // per rank: sequence to key, oldest first
  std::map<std::string, std::set<std::string>> sessionObjects_;     // open session to the keys its bot read
  std::uint64_t storedBytes_ = 0;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace orvina::emulator
