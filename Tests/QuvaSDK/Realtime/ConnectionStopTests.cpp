// A stop that reaches a connect at any point of its road leaves no session open at the service: the
// connection manager over the real session service and REST client, on a scripted transport that
// plays the service. A request counts as received the moment it is sent, as the service acts on it
// before its answer is back; a cancelled caller stops waiting for the answer, as the real transport
// aborts its transfer.

#include "ConnectionHarness.h"

#include "Platform/Async/ManualClock.h"
#include "Platform/Async/Shielded.h"
#include "Platform/Http/HttpTransport.h"
#include "QuvaSDK/Service/Network/ApiService.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>

namespace quva {
namespace {

using namespace std::chrono_literals;
using orvina::platform::HttpRequest;
using orvina::platform::HttpResponse;
using testing::ConnectionFixture;
using testing::Gate;

constexpr const char* kAppID = "0123456789abcdef0123456789abcdef";

// The service's side of the REST API: counts the session creations and closes it received, answers
// a creation with a new session and holds that answer while `createAnswer` is set. A held answer is
// one the caller may abandon, unless `answerOnItsWay`: then it reaches the caller however it was
// cancelled meanwhile, as a transfer that had already completed does.
class ScriptedSessionServer final : public orvina::platform::HttpTransport {
 public:
  boost::asio::awaitable<HttpResponse> send(HttpRequest request) override {
    nlohmann::json data = nlohmann::json::object();
    if (request.method == "POST") {
      ++created;
      const auto answer = createAnswer;
      data = {{"sessionUid", "s-" + std::to_string(created)},
              {"status", "ACTIVE"},
              {"modelExtra",
               {{"room_id", "room-1"}, {"room_token", "tok"}, {"rtc_user_id", "user-1"}, {"rtc_bot_id", "bot-7"},
                {"rtc_app_id", kAppID}}}};
      if (answer && answerOnItsWay) {
        co_await orvina::platform::shielded(answer->wait(), {});
      } else if (answer) {
        co_await answer->wait();
      }
    } else if (request.method == "DELETE") {
      ++closed;
    }
    co_return HttpResponse{200, {}, nlohmann::json{{"success", true}, {"code", 0}, {"data", data}}.dump()};
  }

  int created = 0;
  int closed = 0;
  Gate createAnswer;
  bool answerOnItsWay = false;
};

class ConnectionStopTest : public ConnectionFixture {
 protected:
  ConnectionStopTest() {
    QuvaRealtimeConnectionManager::Context context{io_.get_executor(), io_.get_executor()};
    auto api = std::make_shared<ApiService>("key", "https://api.example.com/open/api/v1", 15s, server_, clock_);
    auto sessions = std::make_shared<RealtimeSessionService>(api, io_.get_executor(),
                                                             RealtimeHeartbeatSleeper::every(clock_), kAppID);
    served_ = QuvaRealtimeConnectionManager::make(sessions, interaction_, render_, stream_, nullptr, media_,
                                                  QuvaRealtimeErrorManager::make(io_.get_executor()), context);
  }

  // Starts a connect that `stop()` ends as the lifecycle manager ends one: the caller turns stale,
  // then its coroutine is cancelled.
  std::shared_ptr<orvina::testing::Outcome<RealtimeMediaStream>> connect() {
    auto outcome = std::make_shared<orvina::testing::Outcome<RealtimeMediaStream>>();
    boost::asio::co_spawn(
        io_,
        served_->connect(RealtimeModel::q2_1, testing::videoFormat(1080, 1920), std::nullopt, false,
                         [this] { return current_; },
                         [](std::string, QuvaError) -> boost::asio::awaitable<void> { co_return; }),
        boost::asio::bind_cancellation_slot(stop_.slot(), [outcome](std::exception_ptr error, RealtimeMediaStream) {
          outcome->done = true;
          outcome->error = error;
        }));
    return outcome;
  }
  void stop() {
    current_ = false;
    stop_.emit(boost::asio::cancellation_type::terminal);
  }

  orvina::platform::ManualClock clock_;
  std::shared_ptr<ScriptedSessionServer> server_ = std::make_shared<ScriptedSessionServer>();
  std::shared_ptr<QuvaRealtimeConnectionManager> served_;
  boost::asio::cancellation_signal stop_;
};

TEST_F(ConnectionStopTest, EverySessionTheServiceMadeIsClosedWhereverTheStopComes) {
  struct Row {
    std::string name;
    // Runs the connect up to the point where the stop comes; returns what to let go after it.
    std::function<std::function<void()>()> reach;
    int sessions;  // made at the service, each of which must be closed
  };
  const auto hold = [](Gate& gate) {
    gate = std::make_shared<orvina::platform::OneShot<bool>>();
    return [gate] { gate->set(true); };
  };
  const std::vector<Row> rows = {
      {"before the create request", [] { return [] {}; }, 0},
      {"while the create request is in flight",
       [&] {
         auto release = hold(server_->createAnswer);
         poll();
         return release;
       },
       1},
      {"as the create answer arrives",
       [&] {
         server_->answerOnItsWay = true;
         auto release = hold(server_->createAnswer);
         poll();
         return release;
       },
       1},
      {"during the room join",
       [&] {
         auto release = hold(stream_->room->joinGate);
         poll();
         return release;
       },
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_->created = server_->closed = 0;
    server_->createAnswer.reset();
    server_->answerOnItsWay = false;
    stream_->room->joinGate.reset();
    current_ = true;
    const auto outcome = connect();
    const auto release = row.reach();
    stop();
    poll();
    release();
    poll();
    ASSERT_TRUE(outcome->done);
    testing::expectError(*outcome, QuvaErrorCode::cancelled, "Realtime connection was cancelled");
    EXPECT_EQ(server_->created, row.sessions);
    EXPECT_EQ(server_->closed, row.sessions);
    EXPECT_EQ(value(served_->currentSessionID()), "");
  }
}

}  // namespace
}  // namespace quva
