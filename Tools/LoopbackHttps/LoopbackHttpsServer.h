#pragma once

#include "LoopbackHttps/LoopbackCertificates.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

struct ScriptedResponse;
// Gives a deferred answer from any thread. The first call counts; calls after the server has
// stopped do nothing.
using Responder = std::function<void(ScriptedResponse)>;

// What the server does with one request.
struct ScriptedResponse {
  enum class Action {
    respond,  // answer after `delay`
    // Read the request and never answer. The connection ends when its client goes (or the server
    // stops): a request parked so stays parked, whatever the script says afterwards.
    stall,
    reset,  // drop the connection at once with a TCP reset, without an answer
    // Answer later: `deferred` is called once on the server's thread with the responder that gives
    // the answer (itself any action). The server's thread does not wait for it meanwhile.
    defer,
  };
  Action action = Action::respond;
  int status = 200;
  HeaderFields headers;  // Content-Length is added; a Content-Type given here replaces none
  std::string body;
  // Sent instead of `body` when set: bytes the answer shares with their keeper (a stored object),
  // so that each answer costs no copy of them.
  std::shared_ptr<const std::string> sharedBody;
  std::chrono::milliseconds delay{0};
  bool chunked = false;  // send the body with chunked transfer coding instead of a Content-Length
  std::function<void(Responder)> deferred;

  // The body this answer sends: the shared one when set.
  std::string_view content() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }

  static ScriptedResponse json(int status, std::string body);
  static ScriptedResponse withStatus(int status);
  static ScriptedResponse stalled();
  static ScriptedResponse resetConnection();
  static ScriptedResponse later(std::function<void(Responder)> start);
};

// The answer `response` stands for: itself, or for a deferred one the answer it is given, waited
// for on the calling thread (never the thread that gives it). For callers without the server.
ScriptedResponse settle(ScriptedResponse response);

// An HTTPS/1.1 server on 127.0.0.1 with an ephemeral port, for test suites and the service emulator.
// Thread-safe; runs on its own thread from construction until destruction.
//
// Each request is recorded (when asked, up to a bound), then answered by the next queued response,
// or else by the handler, or else with 404. The handler runs on the server's thread.
//
// Slots: at most `maxConnections` connections are served at once. A connection counts as
// authenticated once one of its requests has (`authenticates`, judged on the request's head);
// until then it may hold a slot only briefly (`handshakeTimeout`, then `unauthenticatedIdleTimeout`
// per request), and when more than `maxUnauthenticatedConnections` of them are open, or every slot
// is taken, one of them is closed to make room, whatever it is doing: first one that has sent
// nothing through its first `newConnectionGrace`, then one whose request proved no caller (a body
// that trickles in, an answer nobody reads), then one on its way to its first request (only while
// none is silent); the oldest first within each. A connection in its grace is not closed to make room unless its request
// proved no caller: while every connection that could make room is that young, accepting waits
// (new connections wait in the listen queue, in order). So neither idle nor busy unauthenticated
// connections keep a client out or close it before it could prove itself. A failed accept (no
// descriptor left) is retried after a pause. Bodies are bounded (`maxBodyBytes` for an
// authenticated request, less for others); a longer announced body is answered 413. Large bodies
// are bounded together too (`maxLargeBodyBytesInFlight`), so that many uploads at once cost no more
// memory than that; one beyond it is refused unread (`busy`). A client's going, a failed handshake
// or a time-out ends its connection without an exception. Destruction
// closes every connection, stalled ones included, drops deferred answers not yet given, and
// returns after the thread has ended.
class LoopbackHttpsServer {
 public:
  // May take parts of the request (its body) for an answer it defers.
  using Handler = std::function<ScriptedResponse(RecordedRequest& request)>;
  // Whether a request's head (its body not read yet) proves the caller, such as by a key.
  using Authenticator = std::function<bool(const RecordedRequest& head)>;

  struct Options {
    // Whether requests() keeps what arrived: test suites read it, the emulator does not.
    bool recordRequests = true;
    // Requests kept at most (the first ones); later ones are only counted.
    std::size_t maxRecordedRequests = 1024;
    std::size_t maxConnections = 256;
    std::size_t maxUnauthenticatedConnections = 64;
    // None: every request authenticates its connection.
    Authenticator authenticates;
    std::uint64_t maxBodyBytes = 1u << 20;
    std::uint64_t maxUnauthenticatedBodyBytes = 64u << 10;
    // What bodies larger than `maxUnauthenticatedBodyBytes` (only authenticated requests have them)
    // may hold at once across all connections, from their head until their answer is given (a
    // deferred one may still hold its body): a chunked one counts as `maxBodyBytes`. One that does not fit is answered by `busy` unread, and
    // its connection closed; smaller bodies are always taken. At least `maxBodyBytes`.
    std::uint64_t maxLargeBodyBytesInFlight = 64u << 20;
    // The answer to a request whose body does not fit now; none: 503 with a plain text.
    std::function<ScriptedResponse(const RecordedRequest& head)> busy;
    std::chrono::milliseconds handshakeTimeout{5'000};
    // Waiting for a request (or the rest of one), or for the peer to take an answer; an
    // unauthenticated connection waits for its next request only `unauthenticatedIdleTimeout`.
    std::chrono::milliseconds idleTimeout{60'000};
    std::chrono::milliseconds unauthenticatedIdleTimeout{5'000};
    // How long a new connection is kept before it may be closed to make room (see above): time for
    // any client, on a loaded machine too, to send its first bytes, after which one that has spoken
    // goes after every silent one.
    std::chrono::milliseconds newConnectionGrace{100};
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
  // Connections closed to make room for newer ones.
  std::uint64_t evictedConnections() const;
  // Accepts that failed (and were retried), such as for want of a descriptor.
  std::uint64_t acceptFailures() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvina::loopback
