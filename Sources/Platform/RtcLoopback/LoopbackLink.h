#pragma once

// Internal to the loopback hub and engine: one framed TCP connection.

#include "Platform/RtcLoopback/LoopbackWire.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace orvina::platform::rtc_loopback {

// Reads and writes length-prefixed messages on one socket. Runs on the socket's executor, which
// must be single-threaded (one io_context thread); send() and close() may be called from any
// thread and post there. The outgoing queue is bounded: droppable messages (media) are refused
// beyond `maxQueuedBytes` (except on an idle link), so a slow reader loses frames instead of
// growing memory or latency; control and data messages are always queued, up to four times the
// bound, beyond which the link closes. Incoming bodies are bounded too (kMaxBodyBytes, or less by
// setMaxIncomingBody()), and a body's buffer is reserved at most 8 MiB ahead of the bytes that
// arrived, so an announced length alone costs little memory.
//
// Large bodies (pictures) are read into a few buffers the link keeps and reuses once every holder
// of a body has let it go, so a stream of frames neither maps nor clears fresh memory per frame;
// when all of them are still held, a fresh buffer is read into instead of waiting. Each kept buffer
// is made for a full HD picture at least and written through when made, so that a change of picture
// size within that costs no fresh memory either.
class LoopbackLink final : public std::enable_shared_from_this<LoopbackLink> {
 public:
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  // A parsed message and the storage its payload points into (keep it to keep the payload).
  using MessageHandler = std::function<void(const Message& message, const Bytes& body)>;
  // Once, when the link ends for any reason (peer closed, bad framing, close()).
  using ClosedHandler = std::function<void()>;

  LoopbackLink(boost::asio::ip::tcp::socket socket, std::size_t maxQueuedBytes);

  // A message written as two pieces without joining them: `head`, then `tail` from `tailOffset`
  // on, so that a forwarded picture goes out of the buffer it arrived in.
  struct Outgoing {
    Bytes head;
    Bytes tail;
    std::size_t tailOffset = 0;
    std::size_t size() const { return head->size() + (tail ? tail->size() - tailOffset : 0); }
  };

  void start(MessageHandler onMessage, ClosedHandler onClosed);
  // False when a droppable message was refused or the link is closed.
  bool send(Bytes message, bool droppable) { return send(Outgoing{std::move(message), nullptr, 0}, droppable); }
  bool send(Outgoing message, bool droppable);
  // How long a close waits for what was sent before it to be written.
  static constexpr std::chrono::milliseconds kCloseDrainLimit{500};

  // Ends the link once what was sent before has been written (at most kCloseDrainLimit later);
  // sends after it are refused.
  void close();
  // Ends the link at once, dropping what is still queued: for shutting down, where a peer that has
  // stopped reading must not hold the executor's thread.
  void abort();
  // The largest body read from now on; a longer announced length closes the link. On the link's
  // executor (the message handler runs there).
  void setMaxIncomingBody(std::uint32_t bytes) { maxIncomingBody_ = std::min(bytes, kMaxBodyBytes); }
  // Whether the peer has sent anything yet, read or still waiting to be. On the link's executor.
  bool heardFrom() const;

 private:
  using Body = std::shared_ptr<std::vector<std::uint8_t>>;
  // A reusable body buffer; `lent` while a Body handed out over it is alive.
  struct PooledBody {
    std::vector<std::uint8_t> bytes;
    std::atomic<bool> lent{false};
  };
  static constexpr std::size_t kPooledBodies = 3;
  static constexpr std::size_t kPooledFrom = kPictureMessageBytes;  // smaller bodies are allocated afresh

  void readHeader();
  Body bodyFor(std::uint32_t length);
  void readBody(Body body, std::uint32_t length, std::size_t received);
  void writeNext();
  void finish();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer drainTimer_;  // bounds a close's wait for the queue
  const std::size_t maxQueuedBytes_;
  std::uint32_t maxIncomingBody_ = kMaxBodyBytes;
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<bool> closed_{false};
  std::array<std::uint8_t, kHeaderBytes> header_{};
  std::deque<Outgoing> queue_;
  std::array<std::shared_ptr<PooledBody>, kPooledBodies> pool_;
  bool heard_ = false;  // a message head has been read
  bool writing_ = false;
  bool closing_ = false;  // close() reached the executor: finish once the queue is written
  bool finished_ = false;
  MessageHandler onMessage_;
  ClosedHandler onClosed_;
};

}  // namespace orvina::platform::rtc_loopback
