#pragma once

#include "LoopbackHttps/LoopbackCertificates.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvina::loopback {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;    // path and query as sent
  HeaderFields headers;  // in arrival order
  std::string body;

  // The first value of header `name` (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// What the server does with one request.
struct ScriptedResponse {
  enum class Action {
    respond,  // answer after `delay`
    stall,    // read the request and never answer; the connection stays open until the server stops
    reset,    // drop the connection at once with a TCP reset, without an answer
  };
  Action action = Action::respond;
  int status = 200;
  HeaderFields headers;  // Content-Length is added; a Content-Type given here replaces none
  std::string body;
  std::chrono::milliseconds delay{0};
  bool chunked = false;  // send the body with chunked transfer coding instead of a Content-Length

  static ScriptedResponse json(int status, std::string body);
  static ScriptedResponse withStatus(int status);
  static ScriptedResponse stalled();
  static ScriptedResponse resetConnection();
};

// An HTTPS/1.1 server on 127.0.0.1 with an ephemeral port, for test suites and the service emulator.
// Thread-safe; runs on its own thread from construction until destruction.
//
// Each request is recorded (when asked, up to a bound), then answered by the next queued response,
// or else by the handler, or else with 404. The handler runs on the server's thread. At most
// `maxConnections` connections are served at once (further ones wait in the listen backlog); a
// connection that does not finish its TLS handshake, or leaves a request unfinished or the
// connection idle, within its time is closed. A failed accept (no descriptor left) is retried after
// a pause. Destruction closes every connection, stalled ones included, and returns after the thread
// has ended.
class LoopbackHttpsServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  struct Options {
    // Whether requests() keeps what arrived: test suites read it, the emulator does not.
    bool recordRequests = true;
    // Requests kept at most (the first ones); later ones are only counted.
    std::size_t maxRecordedRequests = 1024;
    std::size_t maxConnections = 256;
    std::chrono::milliseconds handshakeTimeout{10'000};
    // Waiting for a request (or the rest of one), or for the peer to take an answer.
    std::chrono::milliseconds idleTimeout{60'000};
    std::chrono::milliseconds acceptRetryDelay{100};
  };

  explicit LoopbackHttpsServer(const LoopbackCertificates& certificates);
  LoopbackHttpsServer(const LoopbackCertificates& certificates, Options options);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  std::string origin() const;

  void enqueue(ScriptedResponse response);
  void setHandler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Blocks until `count` requests have arrived (recorded or not) or `limit` has passed; true when
  // they have.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // Connections being served now.
  std::size_t openConnections() const;
  // Accepts that failed (and were retried), such as for want of a descriptor.
  std::uint64_t acceptFailures() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvina::loopback
