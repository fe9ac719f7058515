#include "LoopbackHttps/LoopbackHttpsServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvina::loopback {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

}  // namespace

// Lives on the server thread, except for the members under mutex_, which the test thread shares.
class LoopbackHttpsServer::Impl {
 public:
  Impl(const LoopbackCertificates& certificates, Options options)
      : options_(options), tls_(ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain(asio::buffer(certificates.serverCertificatePem));
    tls_.use_private_key(asio::buffer(certificates.serverPrivateKeyPem), ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Every connection coroutine belongs to io_: stopping and destroying it ends them all.
    asio::co_spawn(io_, acceptConnections(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  void enqueue(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(response));
  }

  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return arrivals_ >= count; });
  }

  std::size_t openConnections() const { return openConnections_.load(); }
  std::uint64_t acceptFailures() const { return acceptFailures_.load(); }

 private:
  // Ends only when the acceptor is closed (destruction). Any other accept error, such as running out
  // of descriptors, is passing: the loop pauses and accepts again.
  asio::awaitable<void> acceptConnections() {
    for (;;) {
      while (openConnections_.load() >= options_.maxConnections) {
        slotFreed_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await slotFreed_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      boost::system::error_code error;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (error) {
        ++acceptFailures_;
        asio::steady_timer pause(io_, options_.acceptRetryDelay);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        continue;
      }
      ++openConnections_;
      asio::co_spawn(io_, serve(std::move(socket)), [this](std::exception_ptr) {
        --openConnections_;
        slotFreed_.cancel();
      });
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_);
    try {
      beast::get_lowest_layer(stream).expires_after(options_.handshakeTimeout);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        beast::get_lowest_layer(stream).expires_after(options_.idleTimeout);
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        beast::get_lowest_layer(stream).expires_never();
        const ScriptedResponse script = answerFor(record(request));
        if (script.action == ScriptedResponse::Action::reset) {
          auto& raw = beast::get_lowest_layer(stream).socket();
          raw.set_option(asio::socket_base::linger(true, 0));
          raw.close();
          co_return;
        }
        if (script.action == ScriptedResponse::Action::stall) {
          asio::steady_timer never(io_, asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::use_awaitable);
          co_return;
        }
        if (script.delay > std::chrono::milliseconds::zero()) {
          asio::steady_timer delay(io_, script.delay);
          co_await delay.async_wait(asio::use_awaitable);
        }
        http::response<http::string_body> response;
        response.version(request.version());
        response.result(static_cast<unsigned>(script.status));
        for (const auto& [name, value] : script.headers) response.insert(name, value);
        response.body() = script.body;
        response.keep_alive(request.keep_alive());
        if (script.chunked) {
          response.chunked(true);
        } else {
          response.prepare_payload();
        }
        beast::get_lowest_layer(stream).expires_after(options_.idleTimeout);
        co_await http::async_write(stream, response, asio::use_awaitable);
        if (!response.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
      // The client went away or spoke something else; the connection just ends.
    }
  }

  RecordedRequest record(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    {
      std::lock_guard lock(mutex_);
      ++arrivals_;
      if (options_.recordRequests && recorded_.size() < options_.maxRecordedRequests) recorded_.push_back(recorded);
    }
    arrived_.notify_all();
    return recorded;
  }

  ScriptedResponse answerFor(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (!queued_.empty()) {
        ScriptedResponse next = std::move(queued_.front());
        queued_.pop_front();
        return next;
      }
      handler = handler_;
    }
    if (handler) return handler(request);
    return ScriptedResponse::withStatus(404);
  }

  const Options options_;
  ssl::context tls_;  // outlives io_, whose destruction ends the connections that use it
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer slotFreed_{io_};  // cancelled when a connection ends
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> openConnections_{0};  // written on the server thread only
  std::atomic<std::uint64_t> acceptFailures_{0};

  mutable std::mutex mutex_;  // guards the members below, shared with the test thread
  mutable std::condition_variable arrived_;
  std::deque<ScriptedResponse> queued_;
  Handler handler_;
  std::vector<RecordedRequest> recorded_;
  std::size_t arrivals_ = 0;
};

LoopbackHttpsServer::LoopbackHttpsServer(const LoopbackCertificates& certificates)
    : LoopbackHttpsServer(certificates, Options{}) {}

LoopbackHttpsServer::LoopbackHttpsServer(const LoopbackCertificates& certificates, Options options)
    : impl_(std::make_unique<Impl>(certificates, options)) {}

LoopbackHttpsServer::~LoopbackHttpsServer() = default;

std::uint16_t LoopbackHttpsServer::port() const { return impl_->port(); }
std::string LoopbackHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port()); }
void LoopbackHttpsServer::enqueue(ScriptedResponse response) { impl_->enqueue(std::move(response)); }
void LoopbackHttpsServer::setHandler(Handler handler) { impl_->setHandler(std::move(handler)); }
std::vector<RecordedRequest> LoopbackHttpsServer::requests() const { return impl_->requests(); }
bool LoopbackHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->waitForRequests(count, limit);
}
std::size_t LoopbackHttpsServer::openConnections() const { return impl_->openConnections(); }
std::uint64_t LoopbackHttpsServer::acceptFailures() const { return impl_->acceptFailures(); }

}  // namespace orvina::loopback
