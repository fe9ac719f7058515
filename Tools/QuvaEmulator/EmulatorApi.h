#pragma once

#include "LoopbackHttps/LoopbackHttpsServer.h"
#include "QuvaEmulator/FailureSwitches.h"
#include "QuvaEmulator/ObjectStore.h"
#include "QuvaEmulator/SessionRegistry.h"

#include "Platform/Async/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace orvina::emulator {

// The service's REST API under "/open/api/v1": every answer is the envelope
// {"success","code","message","data"}; requests without one of the configured "X-Api-Key" values get
// 401. A new session's "modelExtra" is the join object's JSON text for the first session, the object
// itself for the next, and so on in turn, so that clients meet both forms the service may send.
// A session's creation is answered once its bot has been started (a deferred answer, which does not
// hold the server's thread); a session whose bot cannot start is closed and answered 503.
// Runs on the HTTPS server's thread; its state lives in the registry, the switches and one counter.
class EmulatorApi {
 public:
  static constexpr std::string_view kBasePath = "/open/api/v1";

  struct Options {
    std::set<std::string> apiKeys;
    std::string rtcAppId;
    std::string roomTokenSecret;  // shared with the room hub; never logged
    std::chrono::seconds roomTokenLifetime{3600};
    std::string storageEndpoint;  // host[:port] of the object store
    std::string region = "ap-loopback";
    // How long a temporary credential is good for (the clients sign for 25 minutes from issue).
    std::chrono::seconds credentialLifetime{1800};
    // Told of every new session with the bot account's room token, on the server's thread; calls
    // `started` once, on any thread, with whether the session's bot has started.
    std::function<void(const EmulatedSession&, const std::string& botToken, std::function<void(bool)> started)>
        onSessionCreated;
  };

  // `store` receives every credential handed out.
  EmulatorApi(Options options, SessionRegistry& sessions, ObjectStore& store, const FailureSwitches& switches,
              const platform::Clock& clock);

  loopback::ScriptedResponse handle(const loopback::RecordedRequest& request) const;
  // The answer to a call refused unread because too many large bodies are on their way already.
  static loopback::ScriptedResponse busy();
  // Whether a request's head carries one of the configured keys.
  bool authenticates(const loopback::RecordedRequest& head) const;

  // The room token of `account` in `roomId`, honouring the token-expiry switch.
  std::string roomToken(const std::string& roomId, const std::string& account) const;

 private:
  loopback::ScriptedResponse createSession(const loopback::RecordedRequest& request) const;
  loopback::ScriptedResponse heartbeat(const std::string& sessionId) const;
  loopback::ScriptedResponse closeSession(const std::string& sessionId) const;
  loopback::ScriptedResponse temporaryCredentials() const;
  loopback::ScriptedResponse checkImage(const loopback::RecordedRequest& request) const;

  const Options options_;
  SessionRegistry& sessions_;
  ObjectStore& store_;
  const FailureSwitches& switches_;
  const platform::Clock& clock_;
  mutable std::atomic<std::uint64_t> sessionsCreated_{0};
};

}  // namespace orvina::emulator
