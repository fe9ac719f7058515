/*
 * Answers the emulated service's HTTP calls. A request passes the connection-failure switch, the
 * base path and the API key in that order, and is then routed by path and method to one handler.
 * Session handlers work on the registry and the credentials handler on the object store; results
 * and errors leave in the same JSON envelope. Failure switches are asked during each request, so a
 * change applies from the next one. Session creation is the one answer that may be deferred, until
 * it is known whether the session could be started.
 */
#include "QuvaEmulator/EmulatorApi.h"

#include "Platform/Json/JsonText.h"
#include "Platform/RtcLoopback/RoomToken.h"
#include "Platform/Text/Text.h"

#include <nlohmann/json.hpp>

namespace orvina::emulator {

namespace {

using loopback::RecordedRequest;
using loopback::ScriptedResponse;

ScriptedResponse envelope(int status, bool success, int code, std::string_view message, const nlohmann::json& data) {
  nlohmann::json body{{"success", success}, {"code", code}, {"message", message}, {"data", data}};
  return ScriptedResponse::json(status, body.dump());
}

ScriptedResponse ok(const nlohmann::json& data) { return envelope(200, true, 0, "success", data); }

// An error keeps all four envelope members, with `data` as JSON null, so a client can parse it
// like a success.
ScriptedResponse failure(int status, int code, std::string_view message) {
  return envelope(status, false, code, message, nullptr);
}

// The path without its query.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

nlohmann::json sessionPayload(const EmulatedSession& session) {
  nlohmann::json data{{"sessionUid", session.id},
                      {"userUid", session.userUid},
                      {"status", session.active ? SessionRegistry::kActive : SessionRegistry::kClosed}};
  // An empty reason is left out rather than sent as an empty string.
  if (!session.closeReason.empty()) data["closeReason"] = session.closeReason;
  return data;
}

std::string randomToken(std::size_t uuids) {
  std::string token;
  for (std::size_t index = 0; index < uuids; ++index) token += text::randomUuid(text::UuidCase::lower);
  // A UUID has 32 characters without its four hyphens, so two of them give a token of 64.
  std::erase(token, '-');
  return token;
}

}  // namespace

EmulatorApi::EmulatorApi(Options options, SessionRegistry& sessions, ObjectStore& store,
                         const FailureSwitches& switches, const platform::Clock& clock)
    : options_(std::move(options)), sessions_(sessions), store_(store), switches_(switches), clock_(clock) {}

std::string EmulatorApi::roomToken(const std::string& roomId, const std::string& account) const {
  const auto now = clock_.wallNow();
  // With the switch on, the token is already one second past its expiry when it is minted. It is
  // otherwise made the same way, so only its age can get it refused.
  const auto expiry = switches_.isOn(FailureSwitch::tokenExpired) ? now - std::chrono::seconds(1)
                                                                   : now + options_.roomTokenLifetime;
  return platform::rtc_loopback::mintRoomToken(options_.roomTokenSecret, {options_.rtcAppId, roomId, account, expiry});
}

ScriptedResponse EmulatorApi::busy() {
  auto answer = failure(503, 503, "Too many large requests are on their way: try again later");
  answer.headers.emplace_back("Retry-After", "1");
  return answer;
}

// Looks only at the headers, so it can judge a request whose body has not been read.
bool EmulatorApi::authenticates(const RecordedRequest& head) const {
  return options_.apiKeys.contains(head.header("X-Api-Key"));
}

ScriptedResponse EmulatorApi::handle(const RecordedRequest& request) const {
  // Comes before the path and key checks, so the switch drops every request alike. After it, a
  // path outside the base gets 404 whatever its key, while an unknown route inside the base gets
  // 401 unless the key is valid.
  if (switches_.isOn(FailureSwitch::connectionFailure)) return ScriptedResponse::resetConnection();
  const std::string_view path = pathOf(request.target);
  if (!path.starts_with(kBasePath)) return failure(404, 404, "Not found");
  const std::string_view route = path.substr(kBasePath.size());
  if (!authenticates(request)) return failure(401, 401, "Invalid API key");

  constexpr std::string_view kSessions = "/session";
  constexpr std::string_view kHeartbeat = "/heartbeat";
  if (route == kSessions && request.method == "POST") return createSession(request);
  if (route.starts_with("/session/")) {
    // Skips "/session/", 9 characters: "/session/abc/heartbeat" leaves "abc/heartbeat", and
    // removing the 10 of the suffix gives the id "abc". A known path with another method falls
    // through to the 404 at the end.
    std::string_view rest = route.substr(kSessions.size() + 1);
    if (rest.ends_with(kHeartbeat) && request.method == "PUT") {
      return heartbeat(std::string(rest.substr(0, rest.size() - kHeartbeat.size())));
    }
    if (rest.find('/') == std::string_view::npos && request.method == "DELETE") return closeSession(std::string(rest));
  }
  if (route == "/cos/sts" && request.method == "GET") return temporaryCredentials();
  if (route == "/cos/image/check" && request.method == "POST") return checkImage(request);
  return failure(404, 404, "Not found");
}

ScriptedResponse EmulatorApi::createSession(const RecordedRequest& request) const {
  const auto body = json::parse(request.body);
  const auto model = body ? json::stringMember(*body, "model") : std::nullopt;
  // Checked before a session is created, so a malformed request uses up none of the open sessions.
  if (!model || model->empty()) return failure(400, 400, "Missing model");
  const auto opened = sessions_.create();
  if (!opened) return failure(429, 429, "Too many open sessions");
  const EmulatedSession& session = *opened;
  nlohmann::json connection{{"room_id", session.roomId},
                            {"room_token", roomToken(session.roomId, session.userAccount)},
                            {"rtc_user_id", session.userAccount},
                            {"rtc_bot_id", session.botAccount},
                            {"rtc_app_id", options_.rtcAppId}};
  nlohmann::json data = sessionPayload(session);
  // Successive sessions alternate between the two forms of modelExtra: the first (count 0) carries
  // the connection as JSON text, the second (count 1) as an object. A client thus has to cope with
  // both.
  const bool asText = sessionsCreated_.fetch_add(1) % 2 == 0;
  data["modelExtra"] = asText ? nlohmann::json(connection.dump()) : connection;
  ScriptedResponse created = ok(data);
  if (!options_.onSessionCreated) return created;
  // Runs after this method has returned, so it captures the session by value; `session` above
  // refers into a local. `this` is captured as a pointer, so the API object must outlive any
  // answer still pending.
  return ScriptedResponse::later([this, session, created = std::move(created)](loopback::Responder respond) {
    // Holds its own copies because the callback may keep it and call it later, from another
    // thread.
    auto answer = [this, id = session.id, created, respond](bool started) {
      if (started) return respond(created);
      // The bot could not be made (no thread or descriptor left): the session is of no use.
      sessions_.close(id);
      respond(failure(503, 503, "The session could not be started"));
    };
    try {
      // The bot gets a token for its own account; the one in the answer is for the user's.
      options_.onSessionCreated(session, roomToken(session.roomId, session.botAccount), answer);
    } catch (const std::exception&) {
      // A throw counts as a failed start: the session is closed and the client gets 503 instead of
      // waiting for an answer that would not come.
      answer(false);
    }
  });
}

ScriptedResponse EmulatorApi::heartbeat(const std::string& sessionId) const {
  auto session = sessions_.heartbeat(sessionId);
  if (!session) return failure(404, 404, "Session not found");
  nlohmann::json data = sessionPayload(*session);
  // Changes only the answer: the registry has already taken the heartbeat and still holds the
  // session as active, so switching this off brings the real status back. A session already closed
  // keeps its own reason.
  if (session->active && switches_.isOn(FailureSwitch::heartbeatInactive)) {
    data["status"] = "EXPIRED";
    data["closeReason"] = "Session expired on the service";
  }
  return ok(data);
}

ScriptedResponse EmulatorApi::closeSession(const std::string& sessionId) const {
  if (!sessions_.close(sessionId)) return failure(404, 404, "Session not found");
  return ok(nlohmann::json::object());
}

ScriptedResponse EmulatorApi::temporaryCredentials() const {
  // Stalling is tested first, so it wins when both switches are on. Either way no credential is
  // issued.
  if (switches_.isOn(FailureSwitch::stsStalls)) return ScriptedResponse::stalled();
  if (switches_.isOn(FailureSwitch::stsFails)) return failure(500, 50001, "Temporary credentials are unavailable");
  const auto now = clock_.wallNow();
  // One reading of the clock gives both the issue time and the expiry, so they differ by exactly
  // credentialLifetime. The random part of the prefix is the first 12 of 32 characters.
  IssuedCredential issued{"AKID" + randomToken(1), randomToken(2), randomToken(2),
                          "uploads/" + randomToken(1).substr(0, 12) + "/", now + options_.credentialLifetime, now};
  const nlohmann::json credentials{{"accessKeyId", issued.accessKeyId},
                                   {"secretAccessKey", issued.secretKey},
                                   {"sessionToken", issued.sessionToken}};
  nlohmann::json data{{"bucket", store_.bucket()},
                      {"region", options_.region},
                      {"endpoint", options_.storageEndpoint},
                      {"prefix", issued.prefix},
                      {"credentials", credentials}};
  // Comes after the JSON is built, because the move empties `issued`, and before the answer is
  // returned, so the store knows the credential by the time the client can use it.
  store_.issue(std::move(issued));
  return ok(data);
}

ScriptedResponse EmulatorApi::checkImage(const RecordedRequest& request) const {
  const auto body = json::parse(request.body);
  const auto url = body ? json::stringMember(*body, "url") : std::nullopt;
  if (!url || url->empty()) return failure(400, 400, "Missing url");
  // The verdict depends on the switch alone; the image is not fetched. Only a positive answer
  // repeats the url.
  if (switches_.isOn(FailureSwitch::unsafeImage)) return ok({{"safe", false}});
  return ok({{"safe", true}, {"url", *url}});
}

}  // namespace orvina::emulator
