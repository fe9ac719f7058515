// The loopback HTTPS server under hostile or careless clients: a plain Beast TLS client on loopback,
// trusting the test authority.

#include "LoopbackHttps/LoopbackHttpsServer.h"

#include "Support/LoopbackHttpsFixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <thread>

namespace orvina::loopback {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One blocking TLS client connection; every read gives up after ten seconds.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    tls_.add_certificate_authority(
        asio::buffer(testing::LoopbackAuthority::shared().certificates.authorityCertificatePem));
    tls_.set_verify_mode(asio::ssl::verify_peer);
    socket_.connect({asio::ip::address_v4::loopback(), port});
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // The status of one request on this connection; 0 when the connection failed.
  int request(http::verb method, const std::string& body = {}) {
    try {
      if (!stream_) {
        stream_.emplace(socket_, tls_);
        stream_->handshake(asio::ssl::stream_base::client);
      }
      http::request<http::string_body> request(method, "/object", 11);
      request.set(http::field::host, "127.0.0.1");
      request.body() = body;
      request.prepare_payload();
      http::write(*stream_, request);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(*stream_, buffer, response);
      return int(response.result_int());
    } catch (const std::exception&) {
      return 0;
    }
  }

  // True when the server closed the connection (a read ends without data).
  bool closedByServer() {
    char byte = 0;
    boost::system::error_code error;
    const auto count = socket_.read_some(asio::buffer(&byte, 1), error);
    return count == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  tcp::socket socket_{io_};
  std::optional<asio::ssl::stream<tcp::socket&>> stream_;
};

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
