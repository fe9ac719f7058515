#include "LoopbackHttps/LoopbackHttpsServer.h"

#include "LoopbackHttps/BodiesInFlight.h"

#include "Platform/ConnectionSlots.h"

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
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace orvina::loopback {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

}  // namespace

// Lives on the server thread, except for the members under mutex_, which the test thread shares, and
// the gate, which responders of deferred answers share.
class LoopbackHttpsServer::Impl {
 public:
  Impl(const LoopbackCertificates& certificates, Options options)
      : options_(std::move(options)), tls_(ssl::context::tls_server), acceptor_(io_) {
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
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = false;
    }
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
  std::uint64_t evictedConnections() const { return evicted_.load(); }
  std::uint64_t acceptFailures() const { return acceptFailures_.load(); }

 private:
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  static constexpr std::chrono::seconds kDrainLimit{2};

  // One served connection, in the order accepted (oldest first).
  struct Slot {
    beast::tcp_stream* lowest = nullptr;
    std::chrono::steady_clock::time_point acceptedAt;
    bool spoke = false;          // its first bytes have come (they may still wait unread)
    bool refused = false;        // a request of it has not proved its caller
    bool authenticated = false;  // a request of it has
    bool evicted = false;
  };
  using Slots = std::list<Slot>;

  // What a responder of a deferred answer needs to reach the server, shared with it: posting stops
  // when the server is being destroyed.
  struct Gate {
    std::mutex mutex;
    bool open = true;
    asio::io_context* io = nullptr;
  };
  // A deferred answer being waited for. Holds no I/O object, so a responder may outlive the server.
  struct Pending {
    std::optional<ScriptedResponse> answer;
    asio::steady_timer* wake = nullptr;  // the waiting coroutine's, while it waits
  };

  // What the slot policy reads of a connection: an authenticated one is proved, one whose request
  // did not authenticate is judged, and one is silent until its first bytes come (read or waiting).
  struct SlotView {
    static SlotState state(const Slot& slot) { return {slot.authenticated, false, slot.refused, slot.evicted, slot.acceptedAt}; }
    static bool silent(const Slot& slot) {
      boost::system::error_code ignored;
      return !slot.spoke && slot.lowest->socket().available(ignored) == 0;
    }
  };
  // The policy over the connections served now (see ConnectionSlots): unauthenticated ones make room
  // first when they have said nothing, then when their request proved no caller, whatever they are
  // doing (reading a body that trickles in, writing an answer nobody reads).
  ConnectionSlots<Slots, SlotView> slotPolicy() {
    return {slots_, SlotView{}, {options_.maxConnections, options_.maxUnauthenticatedConnections, options_.newConnectionGrace}};
  }

  // Closes connections to make room while a bound is passed.
  void makeRoom() {
    slotPolicy().makeRoom([this](Slot& chosen) {
      chosen.evicted = true;
      boost::system::error_code ignored;
      chosen.lowest->socket().close(ignored);  // its pending operation fails, and its coroutine ends
      ++evicted_;
    });
  }

  // Ends only when the acceptor is closed (destruction). Any other accept error, such as running out
  // of descriptors, is passing: the loop pauses and accepts again.
  asio::awaitable<void> acceptConnections() {
    for (;;) {
      // New connections wait in the listen queue meanwhile, in the order they came.
      while (!slotPolicy().roomForOneMore()) {
        slotFreed_.expires_at(slotPolicy().nextGraceEnd());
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
      auto stream = std::make_unique<Stream>(std::move(socket), tls_);
      const auto slot = slots_.insert(slots_.end(), Slot{&beast::get_lowest_layer(*stream), std::chrono::steady_clock::now()});
      ++openConnections_;
      makeRoom();
      asio::co_spawn(io_, serve(std::move(stream), slot), [this, slot](std::exception_ptr) {
        slots_.erase(slot);
        --openConnections_;
        slotFreed_.cancel();
      });
    }
  }

  // Serves one connection until its client goes, it is closed to make room, or it errs. A client's
  // going, a handshake that fails, a time-out: each ends a read or write with an error code, which
  // ends the loop; none is an exception, so an ordinary close never depends on how the compiler laid
  // out the unwinding of this frame. Only a handler that throws (out of memory) ends it by the catch.
  asio::awaitable<void> serve(std::unique_ptr<Stream> owned, Slots::iterator slot) {
    Stream& stream = *owned;
    auto& lowest = beast::get_lowest_layer(stream);
    boost::system::error_code error;
    const auto orError = [&error] { return asio::redirect_error(asio::use_awaitable, error); };
    try {
      lowest.expires_after(options_.handshakeTimeout);
      // Nothing is read before the client's first bytes have come, so that until then a connection
      // that has said nothing is told apart by having no bytes waiting (SlotView).
      if (!co_await firstBytes(lowest.socket(), options_.handshakeTimeout)) co_return;
      slot->spoke = true;
      co_await stream.async_handshake(ssl::stream_base::server, orError());
      if (error) co_return;
      beast::flat_buffer buffer;
      for (;;) {
        lowest.expires_after(slot->authenticated ? options_.idleTimeout : options_.unauthenticatedIdleTimeout);
        http::request_parser<http::string_body> parser;
        // The parser would judge an announced length with the head already: the request's own
        // limit is applied below, once the head tells whether it authenticates.
        parser.body_limit(boost::none);
        co_await http::async_read_header(stream, buffer, parser, orError());
        if (error) co_return;
        const RecordedRequest head = headOf(parser.get());
        const bool authenticated = !options_.authenticates || options_.authenticates(head);
        if (authenticated && !slot->authenticated) {
          slot->authenticated = true;
          lowest.expires_after(options_.idleTimeout);
        }
        if (!slot->authenticated && !std::exchange(slot->refused, true)) slotFreed_.cancel();  // it may make room now
        const auto limit = authenticated ? options_.maxBodyBytes : options_.maxUnauthenticatedBodyBytes;
        const auto announced = parser.content_length();
        if (announced && *announced > limit) {
          co_await refuse(stream, tooLarge(limit), parser.get().version());
          co_return;
        }
        // A chunked body may come up to its bound: that much is set aside for it.
        BodiesInFlight::Reservation reservation =
            bodiesInFlight_.reserve(parser.is_done() ? 0 : announced.value_or(limit));
        if (!reservation) {
          co_await refuse(stream, busyAnswer(head), parser.get().version());
          co_return;
        }
        parser.body_limit(limit);
        if (!parser.is_done()) {
          co_await http::async_read(stream, buffer, parser, orError());
          if (error) co_return;
        }
        lowest.expires_never();
        auto request = parser.release();
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();
        ScriptedResponse script = answerFor(record(std::move(request)));
        while (script.action == ScriptedResponse::Action::defer) script = co_await settled(std::move(script));
        reservation = {};  // the body is gone, with the handler's work on it
        if (script.action == ScriptedResponse::Action::reset) {
          auto& raw = lowest.socket();
          raw.set_option(asio::socket_base::linger(true, 0), error);
          raw.close(error);
          co_return;
        }
        if (script.action == ScriptedResponse::Action::stall) {
          // Parked for good: reading is what notices the client's going, which ends it (a read
          // error leaves the loop); whatever the client still sends is dropped. A caller not
          // proved holds the slot no longer than it could idle.
          if (!slot->authenticated) lowest.expires_after(options_.unauthenticatedIdleTimeout);
          std::array<char, 4096> ignored;
          while (!error) co_await stream.async_read_some(asio::buffer(ignored), orError());
          co_return;
        }
        if (script.delay > std::chrono::milliseconds::zero()) {
          asio::steady_timer delay(io_, script.delay);
          co_await delay.async_wait(orError());
          if (error) co_return;
        }
        lowest.expires_after(options_.idleTimeout);
        bool again = false;
        if (script.sharedBody) {
          // Written from the bytes as they are shared: an answer costs no copy of them.
          const auto bytes = script.sharedBody;
          http::response<http::span_body<const char>> response;
          response.body() = {bytes->data(), bytes->size()};
          again = co_await answer(stream, response, script, version, keepAlive);
        } else {
          http::response<http::string_body> response;
          response.body() = std::move(script.body);
          again = co_await answer(stream, response, script, version, keepAlive);
        }
        if (!again) co_return;
      }
    } catch (const std::exception&) {
      // A handler failed (such as for want of memory): the connection ends with it.
    }
  }

  // Writes `response` (its body set) with the script's status and headers; whether the connection
  // stays open for another request (never after a failed write).
  template <class Response>
  static asio::awaitable<bool> answer(Stream& stream, Response& response, const ScriptedResponse& script,
                                      unsigned version, bool keepAlive) {
    response.version(version);
    response.result(static_cast<unsigned>(script.status));
    for (const auto& [name, value] : script.headers) response.insert(name, value);
    response.keep_alive(keepAlive);
    if (script.chunked) {
      response.chunked(true);
    } else {
      response.prepare_payload();
    }
    boost::system::error_code error;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    co_return !error && response.keep_alive();
  }

  // Answers a request whose body is not read, and closes the connection once the client has had a
  // moment to take the answer (see drain).
  asio::awaitable<void> refuse(Stream& stream, ScriptedResponse refusal, unsigned version) {
    http::response<http::string_body> response;
    response.body() = std::move(refusal.body);
    refusal.chunked = false;
    co_await answer(stream, response, refusal, version, false);
    co_await drain(stream);
  }

  static ScriptedResponse tooLarge(std::uint64_t limit) {
    ScriptedResponse refusal = ScriptedResponse::withStatus(413);
    refusal.body = "The request body is larger than " + std::to_string(limit) + " bytes";
    return refusal;
  }

  ScriptedResponse busyAnswer(const RecordedRequest& head) const {
    if (options_.busy) return options_.busy(head);
    ScriptedResponse refusal = ScriptedResponse::withStatus(503);
    refusal.headers = {{"Content-Type", "text/plain"}, {"Retry-After", "1"}};
    refusal.body = "Too many large request bodies are on their way: try again later";
    return refusal;
  }

  // Whether the client's first bytes came within `limit`. Nothing is read. A timer cancels the wait
  // when it ends first, and the wait ends with an error code either way, never an exception. The
  // flag tells the timer's handler, which may run after this frame is gone, whether the wait is
  // still on.
  asio::awaitable<bool> firstBytes(tcp::socket& socket, std::chrono::milliseconds limit) {
    auto waiting = std::make_shared<bool>(true);
    asio::steady_timer timer(io_, limit);
    timer.async_wait([waiting, &socket](const boost::system::error_code& error) {
      boost::system::error_code ignored;
      if (!error && *waiting) socket.cancel(ignored);
    });
    boost::system::error_code error;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
    *waiting = false;
    co_return !error;
  }

  // Reads and drops what the client still sends, for a moment, so that closing does not reset the
  // connection before the client has read the answer.
  asio::awaitable<void> drain(Stream& stream) {
    beast::get_lowest_layer(stream).expires_after(kDrainLimit);
    std::array<char, 4096> ignored;
    boost::system::error_code error;
    while (!error) co_await stream.async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, error));
  }

  // The answer a deferred response is given. The server's thread serves others meanwhile.
  asio::awaitable<ScriptedResponse> settled(ScriptedResponse deferred) {
    auto pending = std::make_shared<Pending>();
    asio::steady_timer wake(io_);
    pending->wake = &wake;
    Responder respond = [gate = gate_, pending](ScriptedResponse answer) {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      asio::post(*gate->io, [pending, answer = std::move(answer)]() mutable {
        if (pending->answer) return;  // answered already: the waiting coroutine may be gone
        pending->answer = std::move(answer);
        pending->wake->cancel();
      });
    };
    if (deferred.deferred) deferred.deferred(std::move(respond));
    while (!pending->answer) {
      wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    pending->wake = nullptr;
    co_return std::move(*pending->answer);
  }

  static RecordedRequest headOf(const http::request<http::string_body>& request) {
    RecordedRequest head;
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    for (const auto& field : request) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return head;
  }

  RecordedRequest record(http::request<http::string_body> request) {
    RecordedRequest recorded = headOf(request);
    recorded.body = std::move(request.body());
    {
      std::lock_guard lock(mutex_);
      ++arrivals_;
      if (options_.recordRequests && recorded_.size() < options_.maxRecordedRequests) recorded_.push_back(recorded);
    }
    arrived_.notify_all();
    return recorded;
  }

  ScriptedResponse answerFor(RecordedRequest request) {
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
  // Before io_: the connections' coroutines, which hold reservations, end when io_ is destroyed.
  BodiesInFlight bodiesInFlight_{options_.maxUnauthenticatedBodyBytes, options_.maxLargeBodyBytesInFlight};
  ssl::context tls_;  // outlives io_, whose destruction ends the connections that use it
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Wakes the acceptor: cancelled when a connection ends or may make room; else at a grace's end.
  asio::steady_timer slotFreed_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  Slots slots_;
  std::shared_ptr<Gate> gate_ = [this] {
    auto made = std::make_shared<Gate>();
    made->io = &io_;
    return made;
  }();
  std::atomic<std::size_t> openConnections_{0};  // written on the server thread only
  std::atomic<std::uint64_t> evicted_{0};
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
std::uint64_t LoopbackHttpsServer::evictedConnections() const { return impl_->evictedConnections(); }
std::uint64_t LoopbackHttpsServer::acceptFailures() const { return impl_->acceptFailures(); }

}  // namespace orvina::loopback
