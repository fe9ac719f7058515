// The loopback HTTPS server under hostile or careless clients: a plain Beast TLS client on loopback,
// trusting the test authority.

#include "LoopbackHttps/LoopbackHttpsServer.h"

#include "Support/LocalFlood.h"
#include "Support/LoopbackHttpsFixture.h"
#include "Support/TlsTestClient.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace orvina::loopback {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

class Client : public testing::TlsTestClient {
 public:
  explicit Client(std::uint16_t port)
      : TlsTestClient(port, testing::LoopbackAuthority::shared().certificates.authorityCertificatePem) {}
  int request(http::verb method, const std::string& body = {}) { return TlsTestClient::request(method, "/object", body).status; }
};

// A server that drops a connection must fail the client's request, not end the test process.
[[maybe_unused]] const auto kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN);

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

LoopbackHttpsServer::Options options(auto&& adjust) {
  LoopbackHttpsServer::Options made;
  adjust(made);
  return made;
}

TEST(LoopbackHttpsServerTest, RecordsOnlyWhenAskedAndOnlyUpToItsBound) {
  const auto& certificates = testing::LoopbackAuthority::shared().certificates;
  LoopbackHttpsServer bounded(certificates, options([](auto& o) { o.maxRecordedRequests = 2; }));
  LoopbackHttpsServer silent(certificates, options([](auto& o) { o.recordRequests = false; }));
  const std::string megabyte(1 << 20, 'x');
  for (auto* server : {&bounded, &silent}) {
    Client client(server->port());
    for (int index = 0; index < 4; ++index) EXPECT_EQ(client.request(http::verb::put, megabyte), 404);
    EXPECT_TRUE(server->waitForRequests(4, 0ms));
  }
  EXPECT_EQ(bounded.requests().size(), 2u);
  EXPECT_TRUE(silent.requests().empty());
}

// Each limit on a server of its own: the idle client's handshake is given the usual time, since on a
// loaded machine a handshake alone may take longer than the short limit that closes the half-open one.
TEST(LoopbackHttpsServerTest, HalfOpenAndIdleConnectionsAreClosed) {
  const auto& certificates = testing::LoopbackAuthority::shared().certificates;
  LoopbackHttpsServer handshaking(certificates, options([](auto& o) { o.handshakeTimeout = 200ms; }));
  LoopbackHttpsServer serving(certificates, options([](auto& o) { o.idleTimeout = 200ms; }));
  Client halfOpen(handshaking.port());  // never starts TLS
  EXPECT_TRUE(halfOpen.closedByServer());
  Client idle(serving.port());
  EXPECT_EQ(idle.request(http::verb::get), 404);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(eventually([&] { return handshaking.openConnections() == 0 && serving.openConnections() == 0; }));
}

TEST(LoopbackHttpsServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  LoopbackHttpsServer server(testing::LoopbackAuthority::shared().certificates,
                             options([](auto& o) { o.maxConnections = 1; }));
  // A connection that has made a request keeps its slot; one still idle would make room.
  auto holder = std::make_unique<Client>(server.port());
  ASSERT_EQ(holder->request(http::verb::get), 404);
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
  auto waiting = std::async(std::launch::async, [&] { return Client(server.port()).request(http::verb::get); });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(server.openConnections(), 1u);
  holder.reset();
  EXPECT_EQ(waiting.get(), 404);
}

// Each abandoned request under a stall switch must give its slot back: a client that times out
// closes its connection, and the server has to notice it while it never answers.
TEST(LoopbackHttpsServerTest, AStalledAnswerEndsWhenItsClientGoes) {
  LoopbackHttpsServer server(testing::LoopbackAuthority::shared().certificates,
                             options([](auto& o) { o.maxConnections = 2; }));
  server.setHandler([](const RecordedRequest&) { return ScriptedResponse::stalled(); });
  for (std::size_t index = 1; index <= 6; ++index) {
    {
      Client abandoning(server.port());
      ASSERT_TRUE(abandoning.send(http::verb::put, "/object", "bytes")) << index;
      ASSERT_TRUE(server.waitForRequests(index, 20s)) << index;
    }
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 0; })) << index;
  }

  // A request parked for good stays parked when the script changes; it ends only with its client.
  auto parked = std::make_unique<Client>(server.port());
  ASSERT_TRUE(parked->send(http::verb::get, "/object"));
  ASSERT_TRUE(server.waitForRequests(7, 20s));
  server.setHandler([](const RecordedRequest&) { return ScriptedResponse::withStatus(204); });
  EXPECT_EQ(Client(server.port()).request(http::verb::get), 204);
  EXPECT_TRUE(eventually([&] { return server.openConnections() == 1; }));
  parked.reset();
  EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
}

// A request parked for good before its connection has proved a caller holds its slot no longer than
// an idle unauthenticated connection would, though its client stays; a proved caller's stays parked
// until its client goes.
TEST(LoopbackHttpsServerTest, AStalledUnauthenticatedRequestHoldsItsSlotOnlyBriefly) {
  LoopbackHttpsServer server(testing::LoopbackAuthority::shared().certificates, options([](auto& o) {
                               o.unauthenticatedIdleTimeout = 200ms;
                               o.authenticates = [](const RecordedRequest& head) { return head.header("X-Key") == "k"; };
                             }));
  server.setHandler([](const RecordedRequest&) { return ScriptedResponse::stalled(); });
  Client keyed(server.port());
  ASSERT_TRUE(keyed.send(http::verb::put, "/object", "bytes", {{"X-Key", "k"}}));
  Client stranger(server.port());
  ASSERT_TRUE(stranger.send(http::verb::put, "/object", "bytes"));
  ASSERT_TRUE(server.waitForRequests(2, 20s));
  EXPECT_TRUE(eventually([&] { return server.openConnections() == 1; }));
}

// Idle connections (TCP only, no handshake) beyond the cap: a client with a key is still served at
// once, and a connection that has authenticated keeps its slot.
TEST(LoopbackHttpsServerTest, IdleConnectionsMakeRoomForAClient) {
  auto server = std::make_unique<LoopbackHttpsServer>(testing::LoopbackAuthority::shared().certificates,
                                                      options([](auto& o) {
                                                        o.maxConnections = 8;
                                                        o.maxUnauthenticatedConnections = 4;
                                                        o.handshakeTimeout = 60s;  // only making room lets a client in
                                                        o.authenticates = [](const RecordedRequest& head) {
                                                          return head.header("X-Key") == "k";
                                                        };
                                                      }));
  const auto port = server->port();
  const Client::Headers key = {{"X-Key", "k"}};
  Client early(port);
  ASSERT_EQ(early.TlsTestClient::request(http::verb::get, "/object", {}, key).status, 404);

  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  for (int index = 0; index < 40; ++index) {
    idle.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    idle.back()->connect({boost::asio::ip::address_v4::loopback(), port});
  }
  // A client left waiting is released by ending the server, so that the test fails instead of hanging.
  auto late = std::async(std::launch::async, [&] {
    int answered = 0;
    for (int index = 0; index < 5; ++index) {
      answered += Client(port).TlsTestClient::request(http::verb::get, "/object", {}, key).status == 404;
    }
    return answered;
  });
  if (late.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the clients were kept waiting";
    server.reset();
  }
  EXPECT_EQ(late.get(), 5);
  ASSERT_TRUE(server);
  EXPECT_EQ(early.TlsTestClient::request(http::verb::get, "/object", {}, key).status, 404) << "kept its slot";
  EXPECT_GE(server->evictedConnections(), 30u);
}

// Unauthenticated connections hold the slots in each way a local process can, and go on doing so:
// a client with a key is served at once all the same (every time limit is a minute: only making
// room lets it in), each time on a new connection.
TEST(LoopbackHttpsServerTest, AKeyedClientIsServedWhateverUnauthenticatedConnectionsDo) {
  using Flood = std::function<std::shared_ptr<void>(std::uint16_t port)>;
  const auto clients = [](int count, const std::function<void(Client&)>& start) {
    return [count, start](std::uint16_t port) -> std::shared_ptr<void> {
      auto held = std::make_shared<std::vector<std::unique_ptr<Client>>>();
      for (int index = 0; index < count; ++index) start(*held->emplace_back(std::make_unique<Client>(port)));
      return held;
    };
  };
  const struct {
    const char* name;
    Flood flood;
  } rows[] = {
      {"idle connections reopened as they close",
       [](std::uint16_t port) { return std::make_shared<testing::IdleFlood>(std::vector<std::uint16_t>{port}, 20); }},
      {"bodies that trickle in", clients(8, [](Client& c) { c.sendHead(http::verb::put, "/object", 60'000); })},
      {"answers nobody reads", clients(8, [](Client& c) { c.send(http::verb::get, "/large"); })},
  };
  const auto large = std::string(8u << 20, 'x');
  for (const auto& row : rows) {
    auto server = std::make_unique<LoopbackHttpsServer>(testing::LoopbackAuthority::shared().certificates,
                                                        options([](auto& o) {
                                                          o.maxConnections = 8;
                                                          o.maxUnauthenticatedConnections = 4;
                                                          o.handshakeTimeout = 60s;
                                                          o.unauthenticatedIdleTimeout = 60s;
                                                          o.idleTimeout = 60s;
                                                          o.authenticates = [](const RecordedRequest& head) {
                                                            return head.header("X-Key") == "k";
                                                          };
                                                        }));
    server->setHandler([&large](const RecordedRequest& request) {
      return request.target == "/large" ? ScriptedResponse::json(200, large) : ScriptedResponse::withStatus(404);
    });
    const auto port = server->port();
    const auto flood = row.flood(port);
    auto keyed = std::async(std::launch::async, [port] {
      int answered = 0;
      for (int index = 0; index < 5; ++index) {
        answered += Client(port).TlsTestClient::request(http::verb::get, "/object", {}, {{"X-Key", "k"}}).status == 404;
      }
      return answered;
    });
    // A client left waiting is released by ending the server, so that the row fails instead of hanging.
    if (keyed.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << row.name << ": the keyed client was kept waiting";
      server.reset();
    }
    EXPECT_EQ(keyed.get(), 5) << row.name;
  }
}

// A body up to the authenticated bound arrives whole; a larger announced one, or an
// unauthenticated one beyond its smaller bound, is answered 413 without being read.
TEST(LoopbackHttpsServerTest, BodiesAreBoundedByWhetherTheRequestAuthenticates) {
  LoopbackHttpsServer server(testing::LoopbackAuthority::shared().certificates, options([](auto& o) {
                               o.recordRequests = false;
                               o.maxBodyBytes = 6u << 20;
                               o.maxUnauthenticatedBodyBytes = 64u << 10;
                               o.authenticates = [](const RecordedRequest& head) { return head.header("X-Key") == "k"; };
                             }));
  std::atomic<std::size_t> received{0};
  server.setHandler([&](const RecordedRequest& request) {
    received = request.body.size();
    return ScriptedResponse::withStatus(201);
  });
  struct Case {
    const char* name;
    bool authenticated;
    std::size_t bytes;
    int status;
  };
  const Case cases[] = {
      {"largest picture, authenticated", true, 4'718'592, 201},
      {"beyond the bound, authenticated", true, (6u << 20) + 1, 413},
      {"small, unauthenticated", false, 60'000, 201},
      {"beyond its bound, unauthenticated", false, 100'000, 413},
  };
  for (const auto& c : cases) {
    received = 0;
    Client client(server.port());
    const auto headers = c.authenticated ? Client::Headers{{"X-Key", "k"}} : Client::Headers{};
    EXPECT_EQ(client.TlsTestClient::request(http::verb::put, "/object", std::string(c.bytes, 'x'), headers).status, c.status)
        << c.name;
    EXPECT_EQ(received.load(), c.status == 201 ? c.bytes : 0u) << c.name;
  }
}

// Large bodies on their way in are bounded together: of three uploads announced at once where two
// fit, one is answered 503 without its body being kept, while a call with a small body is served
// meanwhile; once the others are in, the next upload fits again.
TEST(LoopbackHttpsServerTest, LargeBodiesOnTheirWayAreBoundedTogether) {
  constexpr std::size_t kUpload = 4u << 20;
  LoopbackHttpsServer server(testing::LoopbackAuthority::shared().certificates, options([](auto& o) {
                               o.recordRequests = false;
                               o.maxBodyBytes = kUpload;
                               o.maxLargeBodyBytesInFlight = 2 * kUpload;
                               o.authenticates = [](const RecordedRequest& head) { return head.header("X-Key") == "k"; };
                             }));
  server.setHandler([](const RecordedRequest& request) { return ScriptedResponse::withStatus(request.body.empty() ? 204 : 201); });
  const Client::Headers keyed{{"X-Key", "k"}};
  std::vector<std::unique_ptr<Client>> uploads;
  for (int index = 0; index < 3; ++index) {
    uploads.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(uploads.back()->sendHead(http::verb::put, "/object", kUpload, keyed));
  }
  Client small(server.port());
  EXPECT_EQ(small.TlsTestClient::request(http::verb::put, "/object", std::string(1000, 's'), keyed).status, 201);
  EXPECT_EQ(small.TlsTestClient::request(http::verb::get, "/object", {}, keyed).status, 204);

  // At once, so that the refused one's body, dropped as it comes, is in before its connection ends.
  std::vector<std::future<testing::TlsTestClient::Answer>> answers;
  for (auto& upload : uploads) {
    answers.push_back(std::async(std::launch::async, [&upload] {
      upload->sendBody(std::string(kUpload, 'u'));
      return upload->receive();
    }));
  }
  std::map<int, int> statuses;
  for (auto& answer : answers) {
    const auto answered = answer.get();
    ++statuses[answered.status];
    if (answered.status == 503) {
      EXPECT_FALSE(answered.body.empty());
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{201, 2}, {503, 1}}));
  Client next(server.port());
  EXPECT_EQ(next.TlsTestClient::request(http::verb::put, "/object", std::string(kUpload, 'n'), keyed).status, 201);
}

// A deferred answer holds its own connection only: others are answered meanwhile, and a responder
// that outlives the server does nothing.
TEST(LoopbackHttpsServerTest, ADeferredAnswerComesLaterWithoutHoldingOthers) {
  Responder later;
  std::mutex lock;
  auto server = std::make_unique<LoopbackHttpsServer>(testing::LoopbackAuthority::shared().certificates);
  server->setHandler([&](const RecordedRequest& request) {
    if (request.target != "/later") return ScriptedResponse::withStatus(204);
    return ScriptedResponse::later([&](Responder respond) {
      std::lock_guard guard(lock);
      later = std::move(respond);
    });
  });
  auto waiting = std::async(std::launch::async, [&] { return Client(server->port()).TlsTestClient::request(http::verb::get, "/later"); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return bool(later);
  }));
  EXPECT_EQ(Client(server->port()).request(http::verb::get), 204);
  std::thread([&] { later(ScriptedResponse::json(200, "{}")); }).join();
  const auto answer = waiting.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");

  auto again = std::async(std::launch::async, [&] { return Client(server->port()).TlsTestClient::request(http::verb::get, "/later"); });
  ASSERT_TRUE(server->waitForRequests(3, 20s));
  server.reset();
  EXPECT_EQ(again.get().status, 0);
  later(ScriptedResponse::withStatus(200));  // the server is gone: nothing happens
}

}  // namespace
}  // namespace orvina::loopback
