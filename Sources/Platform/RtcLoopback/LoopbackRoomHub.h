#pragma once

#include "Platform/Async/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvina::platform::rtc_loopback {

// The room hub of the loopback RTC engines: accepts engine connections on 127.0.0.1, admits each to
// its channel after checking the app id and the room token, and forwards media and data packets
// between the members of a channel, honouring each receiver's mutes (of members of its room). Runs on its own thread (one
// io_context); the public operations may be called from any thread. Destroying it closes every
// connection and joins the thread. The token secret stays inside; it is never logged.
//
// Hostile peers are bounded. At most `maxConnections` connections are open at once. Before it has
// joined, a connection may send only a join-sized message, and it is closed when it has not joined
// within `joinTimeout`; when more than `maxUnjoinedConnections` such connections are open, or every
// slot is taken, one of them is closed to make room: first one that has sent nothing through its
// first `newConnectionGrace`, then one whose join was refused (or held without a token that
// vouches), then one whose join is still coming (only while none is silent); the oldest first
// within each. A connection in its
// grace is not closed to make room unless its join was judged: while every connection that could
// make room is that young, accepting waits (new connections wait in the listen queue, in order).
// So idle connections, however many and however fast, cannot keep a member out. A join request
// whose token vouches for it (a join held by `holdJoins`, or one waiting for its awaited account)
// is not closed to make room nor for want of a join while its token lasts: a token vouches when it
// is good, unexpired and unspent, and for one connection at a time. A held join ends
// `heldJoinLimit` after it came whatever its token. Accepting waits only while no connection can
// be closed to make room; a failed accept is retried after a pause. A member whose token has
// expired is told so and closed `expiredTokenGrace` later. A token serves one stay in its room:
// once its member has left, it admits no one again.
class LoopbackRoomHub {
 public:
  struct Options {
    std::string appId;
    std::string tokenSecret;
    std::uint16_t port = 0;  // 0: any free port
    // Wall time judges token expiry; the sleeper paces the expiry check.
    const Clock* clock = nullptr;    // default: the system clock
    Sleeper* sleeper = nullptr;      // default: an Asio timer
    Clock::Duration expiryCheckPeriod = std::chrono::seconds(1);
    // Outgoing bytes queued per connection before media packets to it are dropped: about one full
    // HD NV12 frame, so that a slow member loses frames instead of receiving them ever later.
    std::size_t maxQueuedBytesPerConnection = 4u * 1024 * 1024;
    // Asked on the hub's thread for every join request: while it answers true, requests are
    // dropped unanswered, so that joins never complete (a failure the emulator can switch on).
    std::function<bool()> holdJoins = {};
    // Asked on the hub's thread for every join request: the account that must be in the room before
    // this one is admitted (empty: admitted at once). The request waits until that account joins
    // the room or `awaitLimit` has passed, then is judged as usual. The emulator uses it to put a
    // session's bot in the room before its user, as the service does: a room delivers an event only
    // to the members present when it is sent.
    std::function<std::string(const std::string& channelId, const std::string& userAccount)> awaitedAccount = {};
    Clock::Duration awaitLimit = std::chrono::seconds(5);
    std::size_t maxConnections = 256;
    std::size_t maxUnjoinedConnections = 64;
    // Judged on the clock's steady time at every expiry check.
    Clock::Duration joinTimeout = std::chrono::seconds(5);
    // How long a join held by `holdJoins` keeps its connection, whatever its token: longer than
    // clients wait for a join, so that theirs still never completes.
    Clock::Duration heldJoinLimit = std::chrono::seconds(30);
    // Stays remembered at most: those in the rooms now and those ended whose tokens have not yet
    // expired (each spent token is kept until its expiry). A join beyond it is refused ("rejected")
    // until a spent token expires.
    std::size_t maxSpentTokens = 65'536;
    Clock::Duration expiredTokenGrace = std::chrono::seconds(30);
    std::chrono::milliseconds acceptRetryDelay{100};  // on a real timer
    // How long a new connection is kept before it may be closed to make room (see above), on a real
    // timer: time for any engine, on a loaded machine too, to send its join.
    std::chrono::milliseconds newConnectionGrace{100};
  };

  // Binds and starts serving; throws boost::system::system_error when the port cannot be bound.
  explicit LoopbackRoomHub(Options options);
  ~LoopbackRoomHub();
  LoopbackRoomHub(const LoopbackRoomHub&) = delete;
  LoopbackRoomHub& operator=(const LoopbackRoomHub&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>", the form of the room hub address setting.
  std::string address() const;
  // Media packets not forwarded to some receiver because its queue was full.
  std::uint64_t droppedMediaPackets() const;
  // Join requests dropped unanswered because `holdJoins` said so.
  std::uint64_t heldJoins() const;
  // Join requests waiting now for their awaited account (or `awaitLimit`).
  std::size_t waitingJoins() const;
  // Accepts that failed (and were retried), such as for want of a descriptor.
  std::uint64_t acceptFailures() const;
  // Connections open now, joined or not.
  std::size_t openConnections() const;
  // The mutes and unmutes the members hold, one per member and remote: each names a member of the
  // holder's room (others are ignored), and goes when that member leaves.
  std::size_t muteEntries() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvina::platform::rtc_loopback
