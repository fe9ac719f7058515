/*
 * Creates and closes realtime sessions over the REST client and keeps one session alive with a
 * periodic heartbeat. Replies are first read leniently into a payload, then checked and trimmed
 * into a RealtimeSession, so a bad reply can still give up the id needed to close it. Each
 * heartbeat loop carries the version number it was started with; starting, stopping or failing
 * raises the shared version, which makes older loops end silently. The loop owns copies of what it
 * needs and does not touch the service object.
 */
#include "QuvaSDK/Service/Realtime/RealtimeSessionService.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Service/ServiceLogTitles.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Http/Url.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Settings/Settings.h"
#include "Platform/Text/Text.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <exception>

namespace quva {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInvalidSessionResponse = "Invalid session response";
constexpr std::string_view kIncompleteJoinInformation = "Session does not contain complete RTC join information";
constexpr std::string_view kNoLongerActive = "Session is no longer active: ";
constexpr std::string_view kActiveStatus = "ACTIVE";

QuvaError sessionError(std::string message) { return QuvaError(QuvaErrorCode::sessionError, std::move(message)); }

// Trimmed, with a blank text read as absent.
std::optional<std::string> nonBlank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = orvina::text::trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

RealtimeSessionService::ConnectionPayload readConnection(const nlohmann::json& object) {
  using orvina::json::stringMember;
  return {stringMember(object, "room_id"), stringMember(object, "room_token"), stringMember(object, "rtc_user_id"),
          stringMember(object, "rtc_bot_id"), stringMember(object, "rtc_app_id")};
}

// The session id as one path segment of the session endpoints.
std::string sessionPath(const std::string& sessionID) {
  return "/session/" + orvina::platform::percentEncodePathSegment(sessionID);
}

const QuvaLogger& logger() {
  static const QuvaLogger instance("Realtime");
  return instance;
}

}  // namespace

RealtimeHeartbeatSleeper RealtimeHeartbeatSleeper::every(orvina::platform::Sleeper& sleeper,
                                                         orvina::platform::Clock::Duration interval) {
  // The sleeper is captured by reference and must outlive the returned object and every heartbeat
  // loop that copies it.
  return {[&sleeper, interval] { return sleeper.sleepFor(interval); }};
}

RealtimeHeartbeatSleeper RealtimeHeartbeatSleeper::live() { return every(orvina::platform::AsioSleeper::shared()); }

RealtimeSessionService::SessionPayload RealtimeSessionService::SessionPayload::read(const nlohmann::json& data) {
  using orvina::json::stringMember;
  SessionPayload payload{stringMember(data, "sessionUid"), stringMember(data, "userUid"), stringMember(data, "status"),
                         std::nullopt, stringMember(data, "closeReason")};
  // The extra data may arrive as an object or as a string holding JSON. Another type is recorded
  // as invalid instead of throwing, so the session id stays available; a missing or null member
  // leaves it absent.
  if (data.is_object()) {
    const auto extra = data.find("modelExtra");
    if (extra != data.end() && !extra->is_null()) {
      if (extra->is_string()) {
        payload.modelExtra = ModelExtra(extra->get<std::string>());
      } else if (extra->is_object()) {
        payload.modelExtra = ModelExtra(readConnection(*extra));
      } else {
        payload.modelExtra = ModelExtra(InvalidModelExtra{});
      }
    }
  }
  return payload;
}

std::string RealtimeSessionService::builtInRtcAppID() { return orvina::platform::Settings::current().rtcAppId; }

RealtimeSessionService::RealtimeSessionService(std::shared_ptr<ApiServicing> apiService,
                                               const orvina::platform::Executor& heartbeatExecutor,
                                               RealtimeHeartbeatSleeper heartbeatSleeper, std::string rtcAppID)
    : apiService_(std::move(apiService)),
      heartbeatExecutor_(heartbeatExecutor),
      heartbeatSleeper_(std::move(heartbeatSleeper)),
      rtcAppID_(std::move(rtcAppID)) {}

// Raises the version and cancels the task, so a loop still unwinding finds itself stale and does
// not report to its handler.
RealtimeSessionService::~RealtimeSessionService() { stopHeartbeat(); }

// Gives join information only when it is complete, and none for every defect, leaving it to the
// caller to decide whether that is an error.
std::optional<RealtimeSessionConnection> RealtimeSessionService::makeConnection(
    const std::optional<ModelExtra>& modelExtra, const std::string& rtcAppID) {
  if (!modelExtra) return std::nullopt;
  ConnectionPayload payload;
  if (const auto* text = std::get_if<std::string>(&*modelExtra)) {
    const auto json = orvina::json::parse(*text);
    if (!json || !json->is_object()) return std::nullopt;
    payload = readConnection(*json);
  } else if (const auto* object = std::get_if<ConnectionPayload>(&*modelExtra)) {
    payload = *object;
  } else {
    return std::nullopt;
  }
  auto roomID = nonBlank(payload.roomID);
  auto token = nonBlank(payload.token);
  auto userID = nonBlank(payload.userID);
  auto botName = nonBlank(payload.botName);
  const auto appID = nonBlank(payload.appID);
  // The bot name is required here although the result type makes it optional. An absent app id
  // compares unequal to any text, so it is refused just like a different one.
  if (!roomID || !token || !userID || !botName || appID != rtcAppID) return std::nullopt;
  return RealtimeSessionConnection{std::move(*roomID), std::move(*userID), std::move(*token), std::move(*botName)};
}

// The id is mandatory in every reply, the connection only if requiresConnection is set. Other
// blank fields become absent.
RealtimeSession RealtimeSessionService::makeSession(const SessionPayload& payload, bool requiresConnection,
                                                    const std::string& rtcAppID) {
  auto id = nonBlank(payload.sessionUID);
  if (!id) throw sessionError(std::string(kInvalidSessionResponse));
  auto connection = makeConnection(payload.modelExtra, rtcAppID);
  if (requiresConnection && !connection) throw sessionError(std::string(kIncompleteJoinInformation));
  return RealtimeSession{std::move(*id), nonBlank(payload.userUID), nonBlank(payload.status), std::move(connection),
                         nonBlank(payload.closeReason)};
}

// Succeeds only with a session that can be joined. If the service created one but its reply is
// unusable, that session is closed again before the error is thrown, so it is not left open on the
// server.
asio::awaitable<RealtimeSession> RealtimeSessionService::createSession(RealtimeModel model) {
  nlohmann::ordered_json request;
  request["model"] = std::string(rawValue(model));
  auto body = ApiServicing::encode(request);
  SessionPayload payload;
  ApiServicing::PayloadReader reader = [&payload](const nlohmann::json& data) { payload = SessionPayload::read(data); };
  co_await apiService_->send(ApiMethod::POST, "/session", std::move(body), std::move(reader));

  // The error is stored and handled after the catch block because co_await is not allowed inside a
  // handler.
  std::exception_ptr invalid;
  try {
    co_return makeSession(payload, true, rtcAppID_);
  } catch (const QuvaError&) {
    invalid = std::current_exception();
  }
  // Without an id there is nothing that could be closed, and the validation error is thrown
  // directly.
  if (const auto id = nonBlank(payload.sessionUID)) {
    std::exception_ptr closeFailure;
    try {
      co_await closeSession(*id);
    } catch (...) {
      // A failed close is only logged; the caller gets the validation error, which is the cause.
      closeFailure = std::current_exception();
    }
    if (closeFailure) {
      logger().write(
          QuvaLogger::Level::error,
          [&] {
            return LogRecord(std::string(service_log::kCloseInvalidSessionFailed))
                .bare(localizedDescription(closeFailure))
                .text();
          },
          QuvaLoggerOption::business);
    }
  }
  std::rethrow_exception(invalid);
}

asio::awaitable<void> RealtimeSessionService::closeSession(std::string sessionID) {
  std::exception_ptr failure;
  try {
    ApiServicing::PayloadReader ignore = [](const nlohmann::json&) {};
    co_await apiService_->send(ApiMethod::DELETE, sessionPath(sessionID), std::nullopt, std::move(ignore));
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever was thrown, cancellation included, leaves as a QuvaError.
  if (failure) throw QuvaError::from(failure);
}

// Replaces any running heartbeat. Locks are taken in the order heartbeatLock_, then the version
// lock, here and in stopHeartbeat; the loop takes only the version lock, so it cannot deadlock
// with them.
void RealtimeSessionService::startHeartbeat(std::string sessionID, HeartbeatFailureHandler onFailure) {
  std::lock_guard guard(heartbeatLock_);
  std::uint64_t version = 0;
  {
    std::lock_guard versionGuard(heartbeatVersion_->lock);
    // Raised before the cancel, so the old loop is already stale when the cancellation reaches it
    // and takes it for a replacement, not a failure.
    version = ++heartbeatVersion_->value;
  }
  heartbeatTask_.cancel();
  HeartbeatContext context{apiService_, heartbeatSleeper_, heartbeatVersion_, version, std::move(sessionID),
                           std::move(onFailure)};
  heartbeatTask_ = orvina::platform::Task<void>::spawn(asio::make_strand(heartbeatExecutor_),
                                                       runHeartbeat(std::move(context)));
}

void RealtimeSessionService::stopHeartbeat() {
  std::lock_guard guard(heartbeatLock_);
  {
    std::lock_guard versionGuard(heartbeatVersion_->lock);
    ++heartbeatVersion_->value;
  }
  heartbeatTask_.cancel();
  heartbeatTask_ = {};
}

bool RealtimeSessionService::isCurrent(const HeartbeatContext& context) {
  std::lock_guard guard(context.versionState->lock);
  return context.versionState->value == context.version;
}

// Both references must live until the request ends; runHeartbeat ensures this by awaiting the call
// while its context holds them. Join information is not demanded, since the caller looks only at
// the status.
asio::awaitable<RealtimeSession> RealtimeSessionService::heartbeatSession(const std::string& sessionID,
                                                                          ApiServicing& apiService) {
  SessionPayload payload;
  ApiServicing::PayloadReader reader = [&payload](const nlohmann::json& data) { payload = SessionPayload::read(data); };
  co_await apiService.send(ApiMethod::PUT, sessionPath(sessionID) + "/heartbeat", std::nullopt, std::move(reader));
  co_return makeSession(payload, false, {});
}

asio::awaitable<void> RealtimeSessionService::runHeartbeat(HeartbeatContext context) {
  if (!isCurrent(context)) co_return;
  std::exception_ptr failure;
  try {
    for (;;) {
      // Sleeping comes first, so the first heartbeat goes out one interval after the start.
      co_await context.sleeper.sleep();
      // Covers a sleep that returns normally despite a cancellation: no further request is sent,
      // and the catch below decides whether it is reported.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        orvina::platform::throwCancelled();
      }
      if (!isCurrent(context)) co_return;
      const RealtimeSession session = co_await heartbeatSession(context.sessionID, *context.apiService);
      // Checked again because the heartbeat may have been stopped or replaced while the request
      // was under way; the late reply is then dropped.
      if (!isCurrent(context)) co_return;
      // A reply without a status counts as still active. With "CLOSED" and no close reason the
      // error reads "Session is no longer active: CLOSED".
      if (session.status && *session.status != kActiveStatus) {
        throw sessionError(session.closeReason ? *session.closeReason : std::string(kNoLongerActive) + *session.status);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // Check and increment happen under one lock, so a loop reports at most once. A loop of version
    // 5 that finds 5 sets 6 and reports; if a stop has already made it 6, it ends silently.
    std::lock_guard guard(context.versionState->lock);
    if (context.versionState->value != context.version) co_return;
    context.versionState->value = context.version + 1;
  }
  // The version lock is released by now, so the handler may itself start or stop a heartbeat
  // without blocking on it.
  co_await context.onFailure(context.sessionID, QuvaError::from(failure));
}

}  // namespace quva
