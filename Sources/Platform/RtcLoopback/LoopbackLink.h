#pragma once

// Internal to the loopback hub and engine: one framed TCP connection.

#include "Platform/RtcLoopback/LoopbackWire.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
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
// beyond `maxQueuedBytes`, so a slow reader loses frames instead of growing memory; control and
// data messages are always queued, up to four times the bound, beyond which the link closes.
// Incoming bodies are bounded too (kMaxBodyBytes, or less by setMaxIncomingBody()), and a body's
// buffer grows only as its bytes arrive, so an announced length alone costs no memory.
class LoopbackLink final : public std::enable_shared_from_this<LoopbackLink> {
 public:
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  // A parsed message and the storage its payload points into (keep it to keep the payload).
  using MessageHandler = std::function<void(const Message& message, const Bytes& body)>;
  // Once, when the link ends for any reason (peer closed, bad framing, close()).
  using ClosedHandler = std::function<void()>;

  LoopbackLink(boost::asio::ip::tcp::socket socket, std::size_t maxQueuedBytes);

  void start(MessageHandler onMessage, ClosedHandler onClosed);
  // False when a droppable message was refused or the link is closed.
  bool send(Bytes message, bool droppable);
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

 private:
  using Body = std::shared_ptr<std::vector<std::uint8_t>>;
  void readHeader();
  void readBody(Body body, std::uint32_t length);
  void writeNext();
  void finish();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer drainTimer_;  // bounds a close's wait for the queue
  const std::size_t maxQueuedBytes_;
  std::uint32_t maxIncomingBody_ = kMaxBodyBytes;
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<bool> closed_{false};
  std::array<std::uint8_t, kHeaderBytes> header_{};
  std::deque<Bytes> queue_;
  bool writing_ = false;
  bool closing_ = false;  // close() reached the executor: finish once the queue is written
  bool finished_ = false;
  MessageHandler onMessage_;
  ClosedHandler onClosed_;
};

}  // namespace orvina::platform::rtc_loopback
