// The loopback HTTPS server under hostile or careless clients: a plain Beast TLS client on loopback,
// trusting the test authority.

#include "LoopbackHttps/LoopbackHttpsServer.h"

#include "Support/LoopbackHttpsFixture.h"
#include "Support/TlsTestClient.h"

#include <gtest/gtest.h>

#include <future>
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

TEST(LoopbackHttpsServerTest, HalfOpenAndIdleConnectionsAreClosed) {
  LoopbackHttpsServer server(testing::LoopbackAuthority::shared().certificates, options([](auto& o) {
                               o.handshakeTimeout = 200ms;
                               o.idleTimeout = 200ms;
                             }));
  Client halfOpen(server.port());  // never starts TLS
  EXPECT_TRUE(halfOpen.closedByServer());
  Client idle(server.port());
  EXPECT_EQ(idle.request(http::verb::get), 404);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
}

TEST(LoopbackHttpsServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  LoopbackHttpsServer server(testing::LoopbackAuthority::shared().certificates,
                             options([](auto& o) { o.maxConnections = 1; }));
  auto holder = std::make_unique<Client>(server.port());
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
  auto waiting = std::async(std::launch::async, [&] { return Client(server.port()).request(http::verb::get); });
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(server.openConnections(), 1u);
  holder.reset();
  EXPECT_EQ(waiting.get(), 404);
}

}  // namespace
}  // namespace orvina::loopback
