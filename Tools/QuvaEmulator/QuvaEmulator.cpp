/*
 * Wires one loopback HTTPS server to a session API, an object store, a room hub and one bot per
 * session, so that a client can run a whole session on the local machine. A request meets the
 * emulator's own control paths first, then the API under its base path, and otherwise the object
 * store; API and store calls that prove a caller are recorded. Creating a session starts its bot,
 * and closing it ends the bot and starts the clock on its event and frame records, which a sweeper
 * thread later drops. Room accounts and bot records are each guarded by their own mutex.
 */
#include "QuvaEmulator/QuvaEmulator.h"

#include "Platform/Async/IoContextThread.h"
#include "Platform/Text/Text.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace orvina::emulator {

namespace {

constexpr std::string_view kSwitchesPath = "/emulator/switches/";
constexpr std::string_view kSessionsPath = "/emulator/sessions/";
constexpr std::string_view kCallsPath = "/emulator/calls";

// The session a REST call belongs to: the one named in its path ("/session/<id>[/...]"), or the one
// it created (the answer's "data"."sessionUid").
std::optional<std::string> sessionOfCall(std::string_view path, const loopback::ScriptedResponse& response) {
  // With the base path cut off, "/session/abc/start" leaves "abc/start" and gives "abc";
  // "/session/abc" gives "abc" too, since substr takes the rest when no slash is found. An empty
  // id names no session.
  constexpr std::string_view kSessionPath = "/session/";
  if (!path.starts_with(EmulatorApi::kBasePath)) return std::nullopt;
  const std::string_view route = path.substr(EmulatorApi::kBasePath.size());
  if (route.starts_with(kSessionPath)) {
    const std::string_view rest = route.substr(kSessionPath.size());
    const auto id = rest.substr(0, rest.find('/'));
    if (!id.empty()) return std::string(id);
  }
  if (route == "/session" && response.action == loopback::ScriptedResponse::Action::respond && response.status == 200) {
    // Parsing with exceptions off turns a malformed body into a discarded value, which is no
    // object, so the call is recorded without a session instead of throwing.
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("data") && body["data"].is_object()) {
      const auto id = body["data"].find("sessionUid");
      if (id != body["data"].end() && id->is_string()) return id->get<std::string>();
    }
  }
  return std::nullopt;
}

// mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
// and the returned path is the folder really created.
std::filesystem::path makePrivateFolder() {
  std::string folder = (std::filesystem::temp_directory_path() / "quva-emulator-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot create the emulator's state folder");
  return folder;
}

// Two UUIDs in their usual 36-character form make 72 characters, and 64 hex digits once the eight
// dashes are gone.
std::string freshSecret() {
  std::string secret = text::randomUuid(text::UuidCase::lower) + text::randomUuid(text::UuidCase::lower);
  std::erase(secret, '-');
  return secret;
}

}  // namespace

QuvaEmulator::QuvaEmulator(EmulatorConfig config)
    : config_(std::move(config)),
      clock_(config_.clock != nullptr ? *config_.clock : platform::SystemClock::shared()),
      roomTokenSecret_(config_.roomTokenSecret.empty() ? freshSecret() : config_.roomTokenSecret),
      sessions_(clock_, config_.maxOpenSessions),
      store_(config_.bucket, switches_, clock_, config_.answerPutLocation, config_.maxStoredBytes) {
  // Set before the server exists, so that the first request already meets the configured failures.
  for (const FailureSwitch failure : config_.failures) switches_.set(failure, true);
  const auto certificates = loopback::generateLoopbackCertificates();
  // ownedFolder_ stays empty when the configuration names a folder; the destructor relies on that
  // to delete just the folder made here.
  if (config_.stateFolder.empty()) ownedFolder_ = makePrivateFolder();
  const auto folder = config_.stateFolder.empty() ? ownedFolder_ : config_.stateFolder;
  authorityFile_ = folder / "authority.pem";
  loopback::writePemFile(authorityFile_, certificates.authorityCertificatePem);

  platform::rtc_loopback::LoopbackRoomHub::Options hubOptions;
  hubOptions.appId = config_.rtcAppId;
  hubOptions.tokenSecret = roomTokenSecret_;
  hubOptions.port = config_.hubPort;
  hubOptions.clock = &clock_;
  // Reads the switch at each call, so turning it on or off over the control path takes effect
  // while the hub runs.
  hubOptions.holdJoins = [this] { return switches_.isOn(FailureSwitch::joinNeverCompletes); };
  // Maps a room's user account to its bot account. With {"u1", "b1"} stored for a room, "u1" gives
  // "b1", while "b1", another account or an unknown room gives an empty string. startBot fills the
  // map and endBot empties it.
  hubOptions.awaitedAccount = [this](const std::string& roomId, const std::string& account) {
    std::lock_guard guard(roomsLock_);
    const auto found = roomAccounts_.find(roomId);
    return found != roomAccounts_.end() && found->second.first == account ? found->second.second : std::string();
  };
  hub_ = std::make_unique<platform::rtc_loopback::LoopbackRoomHub>(std::move(hubOptions));

  loopback::LoopbackHttpsServer::Options serverOptions;
  serverOptions.recordRequests = false;  // nothing here reads them back
  serverOptions.authenticates = [this](const loopback::RecordedRequest& head) { return authenticates(head); };
  // The same bound as the store's largest object, 16 MiB or 16,777,216 bytes, so the two limits
  // must move together.
  serverOptions.maxBodyBytes = ObjectStore::kMaxObjectBytes;
  serverOptions.maxLargeBodyBytesInFlight = config_.maxUploadBytesInFlight;
  // Picks the refusal by target, so that an API client and an uploader each get an answer in the
  // form of the service they called.
  serverOptions.busy = [](const loopback::RecordedRequest& head) {
    return head.target.starts_with(EmulatorApi::kBasePath) ? EmulatorApi::busy() : ObjectStore::uploadsBusy();
  };
  storeThread_ = std::make_unique<platform::IoContextThread>();
  server_ = std::make_unique<loopback::LoopbackHttpsServer>(certificates, serverOptions);
  EmulatorApi::Options apiOptions;
  apiOptions.apiKeys = config_.apiKeys;
  apiOptions.rtcAppId = config_.rtcAppId;
  apiOptions.roomTokenSecret = roomTokenSecret_;
  // The port is known once the server is constructed, which is why the server comes before the API
  // although its handler is set after it.
  apiOptions.storageEndpoint = "127.0.0.1:" + std::to_string(server_->port());
  apiOptions.credentialLifetime = config_.credentialLifetime;
  apiOptions.onSessionCreated = [this](const EmulatedSession& session, const std::string& botToken,
                                       std::function<void(bool)> started) {
    startBot(session, botToken, std::move(started));
  };
  sessions_.setClosedListener([this](const std::string& id) { endBot(id); });
  api_ = std::make_unique<EmulatorApi>(std::move(apiOptions), sessions_, store_, switches_, clock_);
  // Set after api_ is made, because route dereferences it for targets under the base path.
  server_->setHandler([this](loopback::RecordedRequest& request) { return route(request); });
  sweeper_ = std::thread([this] {
    std::unique_lock lock(sweepLock_);
    // Wakes once a second to sweep, or at once when stopping_ is set. The lock is given up during
    // the sweep, so the destructor can set the flag meanwhile; its join then waits for that sweep
    // to end.
    while (!sweepWake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      lock.unlock();
      sessions_.expireIdle();
      dropStaleRecords();
      lock.lock();
    }
  });
}

// The sweeper and the server go first: they reach everything else.
QuvaEmulator::~QuvaEmulator() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the sweeper's check
    // of it and its wait.
    std::lock_guard guard(sweepLock_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  sweeper_.join();
  server_.reset();
  storeThread_.reset();
  // Bots end before the hub they connect to, and after the server and store thread, whose requests
  // could still start or end one.
  bots_.shutDown();
  hub_.reset();
  if (!ownedFolder_.empty()) {
    // The overload with an error code reports a failed removal there; a filesystem exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(ownedFolder_, ignored);
  }
}

std::string QuvaEmulator::apiBaseUrl() const { return server_->origin() + std::string(EmulatorApi::kBasePath); }

std::string QuvaEmulator::hubAddress() const { return hub_->address(); }

std::uint64_t QuvaEmulator::heldJoins() const { return hub_->heldJoins(); }

void QuvaEmulator::startBot(const EmulatedSession& session, const std::string& botToken,
                            std::function<void(bool)> started) {
  // Joins are held at the hub: the bot would never get into the room either.
  if (switches_.isOn(FailureSwitch::joinNeverCompletes)) return started(true);
  // The maps and the bot share these records. They are entered before the bot starts, so a reader
  // finds an empty record instead of none, and they outlast the bot until dropStaleRecords lets go
  // of them.
  auto record = std::make_shared<BotEventRecord>();
  auto frames = std::make_shared<UserFrameRecord>();
  {
    std::lock_guard guard(botEventsLock_);
    botEvents_[session.id] = record;
    userFrames_[session.id] = frames;
  }
  GenerationBot::Options options{hubAddress(),        config_.rtcAppId, session.roomId, session.botAccount,
                                 session.userAccount, botToken,         &switches_,
                                 [this, id = session.id](std::string_view reference) {
                                   auto stored = store_.objectForSession(reference, id);
                                   return GenerationBot::StoredReference{std::move(stored.bytes), stored.namesUpload};
                                 },
                                 std::move(record),   std::move(frames), &clock_};
  {
    std::lock_guard guard(roomsLock_);
    // Entered before the bot starts, so the hub's account lookup already knows the pair when the
    // bot joins.
    roomAccounts_[session.roomId] = {session.userAccount, session.botAccount};
    sessionRooms_[session.id] = session.roomId;
  }
  auto make = config_.makeBot;
  if (!make) make = &GenerationBot::start;
  bots_.start(
      session.id, [make = std::move(make), options = std::move(options)] { return make(options); }, std::move(started));
}

// Takes the two locks one after the other, never nested, and holds neither while calling into the
// store and the bots.
void QuvaEmulator::endBot(const std::string& sessionId) {
  {
    std::lock_guard guard(roomsLock_);
    if (const auto found = sessionRooms_.find(sessionId); found != sessionRooms_.end()) {
      roomAccounts_.erase(found->second);
      sessionRooms_.erase(found);
    }
  }
  {
    std::lock_guard guard(botEventsLock_);
    // A session whose bot was not started because joins were held has no records and gets no
    // entry. emplace keeps an existing time, so a repeated close does not prolong retention.
    if (botEvents_.contains(sessionId)) recordsClosedAt_.emplace(sessionId, clock_.now());
  }
  store_.sessionClosed(sessionId);
  bots_.end(sessionId);
}

// Works in two passes: first by age, where a record exactly kRecordRetention old already goes,
// then by count, dropping the earliest closed until kMaxClosedRecords remain. Records of open
// sessions have no entry in recordsClosedAt_ and are left alone.
void QuvaEmulator::dropStaleRecords() {
  const auto now = clock_.now();
  std::lock_guard guard(botEventsLock_);
  const auto drop = [this](std::map<std::string, platform::Clock::TimePoint>::iterator closed) {
    botEvents_.erase(closed->first);
    userFrames_.erase(closed->first);
    // Must come last: closed->first is the key for both erasures above, and this one invalidates
    // the iterator. It returns the next entry for the loop to go on from.
    return recordsClosedAt_.erase(closed);
  };
  for (auto closed = recordsClosedAt_.begin(); closed != recordsClosedAt_.end();) {
    closed = now - closed->second >= kRecordRetention ? drop(closed) : std::next(closed);
  }
  while (recordsClosedAt_.size() > kMaxClosedRecords) {
    drop(std::min_element(recordsClosedAt_.begin(), recordsClosedAt_.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

std::shared_ptr<GenerationBot> QuvaEmulator::bot(const std::string& sessionId) { return bots_.bot(sessionId); }

// The caller shares ownership, so a record stays readable even if the sweeper drops it from the
// map meanwhile. Null means it was never made or is already dropped.
std::shared_ptr<const BotEventRecord> QuvaEmulator::botEvents(const std::string& sessionId) const {
  std::lock_guard guard(botEventsLock_);
  const auto found = botEvents_.find(sessionId);
  return found == botEvents_.end() ? nullptr : found->second;
}

std::shared_ptr<const UserFrameRecord> QuvaEmulator::userFrames(const std::string& sessionId) const {
  std::lock_guard guard(botEventsLock_);
  const auto found = userFrames_.find(sessionId);
  return found == userFrames_.end() ? nullptr : found->second;
}

bool QuvaEmulator::authenticates(const loopback::RecordedRequest& head) const {
  return config_.apiKeys.contains(head.header("X-Api-Key")) || store_.authenticates(head);
}

loopback::ScriptedResponse QuvaEmulator::route(loopback::RecordedRequest& request) {
  // Control requests are answered here and return before recordCall, so reading the call record
  // does not add to it.
  if (auto answer = control(request)) return std::move(*answer);
  // Smaller bodies cost the HTTPS thread less than a hand-over would.
  constexpr std::size_t kStoredAsideFrom = 256u << 10;
  loopback::ScriptedResponse response;
  if (request.target.starts_with(EmulatorApi::kBasePath)) {
    response = api_->handle(request);
  } else if (request.method == "PUT" && request.body.size() >= kStoredAsideFrom) {
    response = storeAside(request);
  } else {
    response = store_.handle(request);
  }
  // Anyone may knock; only calls that prove a caller are kept, so that knocking fills nothing.
  if (!authenticates(request)) return response;
  if (response.action != loopback::ScriptedResponse::Action::defer) {
    recordCall(request.method, request.target, response);
    return response;
  }
  // A deferred answer has no status yet, so its responder is wrapped to record the call once the
  // answer arrives. Method and target are copied because that may be after this function has
  // returned. Recording precedes responding, so a client holding its answer can already find the
  // call in the record.
  return loopback::ScriptedResponse::later(
      [this, method = request.method, target = request.target,
       start = std::move(response.deferred)](loopback::Responder respond) {
        start([this, method, target, respond = std::move(respond)](loopback::ScriptedResponse answer) {
          recordCall(method, target, answer);
          respond(std::move(answer));
        });
      });
}

loopback::ScriptedResponse QuvaEmulator::storeAside(loopback::RecordedRequest& request) {
  // The body is moved, sparing a copy of up to 16 MiB, while method, target and headers are copied
  // because route still reads them from the request afterwards. The shared pointer keeps one
  // instance alive through both lambdas.
  auto taken = std::make_shared<loopback::RecordedRequest>(
      loopback::RecordedRequest{request.method, request.target, request.headers, std::move(request.body)});
  return loopback::ScriptedResponse::later([this, taken](loopback::Responder respond) {
    // The thread outlives no server that could answer: stopped after it, it drops what is left.
    boost::asio::post(storeThread_->executor(), [this, taken, respond = std::move(respond)] {
      respond(store_.handle(*taken));
    });
  });
}

// An empty result means the request is not a control request and route goes on with it. That
// includes a control path with another method, such as a POST to "/emulator/calls".
std::optional<loopback::ScriptedResponse> QuvaEmulator::control(const loopback::RecordedRequest& request) {
  using loopback::ScriptedResponse;
  const std::string_view target = request.target;
  // The call record names stored objects: it is the service's own business.
  const bool keyed = config_.apiKeys.contains(request.header("X-Api-Key"));
  if (target == kCallsPath && request.method == "GET") {
    return keyed ? ScriptedResponse::json(200, calls_.toJson().dump()) : ScriptedResponse::withStatus(401);
  }
  if (target.starts_with(kSessionsPath) && request.method == "GET") {
    // "/emulator/sessions/<id>/<what>"
    const std::string_view rest = target.substr(kSessionsPath.size());
    const auto slash = rest.find('/');
    // Both an id and something after it are required: "abc/events" splits into "abc" and "events",
    // while "abc" and "/events" get 404.
    if (slash == std::string_view::npos || slash == 0) return ScriptedResponse::withStatus(404);
    const std::string id(rest.substr(0, slash));
    const std::string_view what = rest.substr(slash + 1);
    if (what == "events") {
      const auto record = botEvents(id);
      return record ? ScriptedResponse::json(200, record->toJson().dump()) : ScriptedResponse::withStatus(404);
    }
    if (what == "frames") {
      const auto record = userFrames(id);
      return record ? ScriptedResponse::json(200, record->toJson().dump()) : ScriptedResponse::withStatus(404);
    }
    if (what == "calls") {
      if (!keyed) return ScriptedResponse::withStatus(401);
      return calls_.mentions(id) ? ScriptedResponse::json(200, calls_.toJson(id).dump())
                                 : ScriptedResponse::withStatus(404);
    }
    return ScriptedResponse::withStatus(404);
  }
  if (target.starts_with(kSwitchesPath) && request.method == "PUT") {
    const auto failure = failureSwitchFromName(target.substr(kSwitchesPath.size()));
    // The body must be exactly "on" or "off", without even a trailing newline; anything else, or
    // an unknown switch name, gets 400 and changes nothing.
    if (!failure || (request.body != "on" && request.body != "off")) return ScriptedResponse::withStatus(400);
    switches_.set(*failure, request.body == "on");
    return ScriptedResponse::withStatus(204);
  }
  return std::nullopt;
}

void QuvaEmulator::recordCall(const std::string& method, std::string_view target,
                              const loopback::ScriptedResponse& response) {
  // Drops the query, so "/a/b?x=1" is recorded as "/a/b"; without a question mark the whole target
  // is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  // Stays empty for an answer that sends no response, so the record tells such a call from one
  // with a status.
  std::optional<int> status;
  if (response.action == loopback::ScriptedResponse::Action::respond) status = response.status;
  calls_.add({method, std::string(path), status, clock_.wallMilliseconds(), sessionOfCall(path, response)});
}

std::string QuvaEmulator::startupLine() const {
  const std::string base = apiBaseUrl();
  // The ordered variant keeps the keys as inserted here, and dump without an indent puts the whole
  // object on one line, so a launcher can read it as a single line.
  nlohmann::ordered_json line;
  line["api_base_url"] = base;
  line["authority_file"] = authorityFile_.string();
  line["room_hub"] = hubAddress();
  line["switches_url"] = server_->origin() + std::string(kSwitchesPath);
  line["api_keys"] = config_.apiKeys;
  line["environment"] = {{"QUVA_API_BASE_URL_CHINA", base},
                         {"QUVA_API_BASE_URL_GLOBAL", base},
                         {"QUVA_API_BASE_URL_GLOBAL_REALTIME", base},
                         {"QUVA_EXTRA_CA_FILE", authorityFile_.string()},
                         {"QUVA_RTC_APP_ID", config_.rtcAppId},
                         {"QUVA_ROOM_HUB", hubAddress()}};
  return line.dump();
}

}  // namespace orvina::emulator
