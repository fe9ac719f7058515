#pragma once

#include "LoopbackHttps/LoopbackCertificates.h"
#include "LoopbackHttps/LoopbackHttpsServer.h"
#include "QuvaEmulator/BotRunner.h"
#include "QuvaEmulator/EmulatorApi.h"
#include "QuvaEmulator/FailureSwitches.h"
#include "QuvaEmulator/GenerationBot.h"
#include "QuvaEmulator/RestCallRecord.h"
#include "QuvaEmulator/UserFrameRecord.h"
#include "QuvaEmulator/SessionRegistry.h"

#include "Platform/Async/Clock.h"
#include "Platform/RtcLoopback/LoopbackRoomHub.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvina::platform {
class IoContextThread;
}

namespace orvina::emulator {

struct EmulatorConfig {
  std::set<std::string> apiKeys = {"emulator-key"};
  std::string rtcAppId;  // the app id clients are built with
  std::vector<FailureSwitch> failures;
  std::uint16_t hubPort = 0;  // 0: any free port
  std::string roomTokenSecret;  // a fresh random one when empty; never logged
  // Where the authority certificate is written; a fresh private folder under the temp dir when empty.
  std::filesystem::path stateFolder;
  std::string bucket = "quva-emulator";
  bool answerPutLocation = false;  // puts answer a Location header
  // Sessions open at once; "POST /session" beyond it answers 429 with an error envelope.
  std::size_t maxOpenSessions = SessionRegistry::kDefaultMaxOpen;
  std::chrono::seconds credentialLifetime{1800};  // of the temporary storage credentials
  // What the object store holds at most (see ObjectStore).
  std::uint64_t maxStoredBytes = ObjectStore::kDefaultMaxStoredBytes;
  // What uploads on their way in may hold at once, all connections together; a put beyond it is
  // answered 503 ("SlowDown") unread. At least ObjectStore::kMaxObjectBytes.
  std::uint64_t maxUploadBytesInFlight = 4 * ObjectStore::kMaxObjectBytes;
  const platform::Clock* clock = nullptr;  // default: the system clock
  // Makes a session's bot on the bot runner's thread; default: GenerationBot::start. A test throws
  // from it what a machine out of threads would.
  std::function<std::shared_ptr<GenerationBot>(GenerationBot::Options)> makeBot;
};

// The emulated cloud service on 127.0.0.1: a fresh certificate authority, the REST API over HTTPS and
// the room hub, and a generating bot in the room of every open session. Each part runs on its own
// thread, the bots' starts and ends too (BotRunner), so that no API request waits for a bot; the
// object is built and destroyed on one thread.
//
// Every target outside the API's base path is the object store's. Besides, the HTTPS server answers PUT "/emulator/switches/<name>" with the body "on" or
// "off", so that a test or a person can throw a failure switch while the emulator runs, and GET
// "/emulator/sessions/<id>/events" with the record of what the session's bot received,
// "/emulator/sessions/<id>/frames" with the user's frames that reached it, and, to a request with
// one of the API keys, "/emulator/sessions/<id>/calls" with the session's REST calls and
// "/emulator/calls" with every call to the API and the object store. Only calls that carry an API
// key or an issued storage credential are recorded.
//
// The HTTPS server counts a connection as authenticated by the same proof: the others hold a slot
// only briefly and make room for newer ones, and their bodies stay small.
class QuvaEmulator {
 public:
  explicit QuvaEmulator(EmulatorConfig config);
  ~QuvaEmulator();
  QuvaEmulator(const QuvaEmulator&) = delete;
  QuvaEmulator& operator=(const QuvaEmulator&) = delete;

  // "https://127.0.0.1:<port>/open/api/v1".
  std::string apiBaseUrl() const;
  const std::filesystem::path& authorityFile() const { return authorityFile_; }
  std::string hubAddress() const;
  FailureSwitches& switches() { return switches_; }
  // Joins the hub dropped unanswered while "join-never-completes" was on.
  std::uint64_t heldJoins() const;
  SessionRegistry& sessions() { return sessions_; }
  ObjectStore& store() { return store_; }
  const EmulatorApi& api() const { return *api_; }
  // The bot of a session, while the session is open, once the bot starts and ends asked for so far
  // have been carried out (it waits for them).
  std::shared_ptr<GenerationBot> bot(const std::string& sessionId);
  // What the bot of a session received; kept after the session closes (see kRecordRetention). None
  // for a session without a bot. Also served as JSON at GET "/emulator/sessions/<id>/events".
  std::shared_ptr<const BotEventRecord> botEvents(const std::string& sessionId) const;
  // The user's frames that reached the bot of a session; kept as long as its events. None for a
  // session without a bot. Also served as JSON at GET "/emulator/sessions/<id>/frames".
  std::shared_ptr<const UserFrameRecord> userFrames(const std::string& sessionId) const;
  // A closed session's records are dropped this long after it closed, and beyond the
  // kMaxClosedRecords most recently closed ones, judged once a second on the injected clock.
  static constexpr std::chrono::minutes kRecordRetention{10};
  static constexpr std::size_t kMaxClosedRecords = 64;
  // Every request answered by the API and the object store (not the control endpoints).
  const RestCallRecord& calls() const { return calls_; }

  // One JSON line: the endpoints, the authority file and the settings (environment variables) a
  // client needs to reach this emulator.
  std::string startupLine() const;

 private:
  loopback::ScriptedResponse route(loopback::RecordedRequest& request);
  // A put with a large body, stored on the store's own thread (hashing and keeping 16 MiB takes the
  // HTTPS thread tens of milliseconds, during which nobody else would be served): a deferred answer
  // that takes the request's body.
  loopback::ScriptedResponse storeAside(loopback::RecordedRequest& request);
  // The control endpoints under "/emulator/"; none for any other target.
  std::optional<loopback::ScriptedResponse> control(const loopback::RecordedRequest& request);
  void recordCall(const std::string& method, std::string_view target, const loopback::ScriptedResponse& response);
  // Whether a request's head carries an API key or an issued storage credential.
  bool authenticates(const loopback::RecordedRequest& head) const;
  void startBot(const EmulatedSession& session, const std::string& botToken, std::function<void(bool)> started);
  void endBot(const std::string& sessionId);
  void dropStaleRecords();

  const EmulatorConfig config_;
  const platform::Clock& clock_;
  const std::string roomTokenSecret_;
  std::filesystem::path authorityFile_;
  std::filesystem::path ownedFolder_;  // made here, removed on destruction
  FailureSwitches switches_;
  SessionRegistry sessions_;
  ObjectStore store_;
  std::unique_ptr<platform::rtc_loopback::LoopbackRoomHub> hub_;
  // Closes idle sessions (and so ends their bots) once a second, even when no request comes.
  std::mutex sweepLock_;
  std::condition_variable sweepWake_;
  bool stopping_ = false;
  std::thread sweeper_;
  BotRunner bots_;
  mutable std::mutex botEventsLock_;  // the server's thread adds records; tests and GET read them
  std::map<std::string, std::shared_ptr<BotEventRecord>> botEvents_;  // outlive their bots
  std::map<std::string, std::shared_ptr<UserFrameRecord>> userFrames_;  // the same
  std::map<std::string, platform::Clock::TimePoint> recordsClosedAt_;   // of the closed sessions
  // Per room, the user and bot accounts of its session: the hub admits the user once the bot is in.
  mutable std::mutex roomsLock_;
  std::map<std::string, std::pair<std::string, std::string>> roomAccounts_;
  std::map<std::string, std::string> sessionRooms_;
  RestCallRecord calls_;
  // Where large puts are stored; ends after the server, whose deferred answers it gives.
  std::unique_ptr<platform::IoContextThread> storeThread_;
  std::unique_ptr<loopback::LoopbackHttpsServer> server_;
  std::unique_ptr<EmulatorApi> api_;
};

}  // namespace orvina::emulator
