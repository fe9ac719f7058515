#pragma once

// One blocking HTTPS/1.1 client connection to 127.0.0.1 for tests of servers under hostile clients:
// it trusts the given authority, and every read gives up after ten seconds, so a server that stops
// answering fails the test instead of hanging it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvina::testing {

class TlsTestClient {
 public:
  struct Answer {
    int status = 0;  // 0: the connection failed or timed out
    std::string body;
  };

  TlsTestClient(std::uint16_t port, const std::string& authorityPem) {
    tls_.add_certificate_authority(boost::asio::buffer(authorityPem));
    tls_.set_verify_mode(boost::asio::ssl::verify_peer);
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  Answer request(boost::beast::http::verb method, const std::string& target, const std::string& body = {},
                 const Headers& headers = {}) {
    namespace http = boost::beast::http;
    if (!send(method, target, body, headers)) return {};
    return receive();
  }

  // Reads the next answer on the connection, such as to what send(), or sendHead() and sendBody(),
  // wrote.
  Answer receive() {
    namespace http = boost::beast::http;
    try {
      if (!stream_) return {};
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(*stream_, buffer, response);
      return {int(response.result_int()), response.body()};
    } catch (const std::exception&) {
      return {};
    }
  }

  // Writes a request without waiting for its answer; false when it could not be written.
  bool send(boost::beast::http::verb method, const std::string& target, const std::string& body = {},
            const Headers& headers = {}) {
    namespace http = boost::beast::http;
    try {
      http::request<http::string_body> request(method, target, 11);
      request.set(http::field::host, "127.0.0.1");
      for (const auto& [name, value] : headers) request.set(name, value);
      request.body() = body;
      request.prepare_payload();
      http::write(stream(), request);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Writes a request's head announcing a body of `bodyBytes` and none of the body, as a client whose
  // body trickles in (or never comes); false when it could not be written.
  bool sendHead(boost::beast::http::verb method, const std::string& target, std::uint64_t bodyBytes,
                const Headers& headers = {}) {
    namespace http = boost::beast::http;
    try {
      http::request<http::empty_body> request(method, target, 11);
      request.set(http::field::host, "127.0.0.1");
      for (const auto& [name, value] : headers) request.set(name, value);
      request.content_length(bodyBytes);
      http::request_serializer<http::empty_body> serializer(request);
      http::write_header(stream(), serializer);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Writes `bytes` as they are (such as more of a body announced by sendHead()); false when they could
  // not be written.
  bool sendBody(std::string_view bytes) {
    try {
      if (!stream_) return false;
      boost::asio::write(*stream_, boost::asio::buffer(bytes));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // True when the server closed the connection (a read ends without data).
  bool closedByServer() {
    char byte = 0;
    boost::system::error_code error;
    const auto count = socket_.read_some(boost::asio::buffer(&byte, 1), error);
    return count == 0 && (error == boost::asio::error::eof || error == boost::asio::error::connection_reset);
  }

 private:
  // The TLS stream, its handshake made on first use; throws when the handshake fails.
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream() {
    if (!stream_) {
      stream_.emplace(socket_, tls_);
      stream_->handshake(boost::asio::ssl::stream_base::client);
    }
    return *stream_;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ip::tcp::socket socket_{io_};
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> stream_;
};

}  // namespace orvina::testing
