#include "Platform/RtcLoopback/LoopbackLink.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace orvina::platform::rtc_loopback {

namespace asio = boost::asio;

LoopbackLink::LoopbackLink(asio::ip::tcp::socket socket, std::size_t maxQueuedBytes)
    : socket_(std::move(socket)), drainTimer_(socket_.get_executor()), maxQueuedBytes_(maxQueuedBytes) {
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void LoopbackLink::start(MessageHandler onMessage, ClosedHandler onClosed) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), onMessage = std::move(onMessage),
                                      onClosed = std::move(onClosed)]() mutable {
    self->onMessage_ = std::move(onMessage);
    self->onClosed_ = std::move(onClosed);
    self->readHeader();
  });
}

bool LoopbackLink::send(Outgoing message, bool droppable) {
  if (closed_.load()) return false;
  const auto size = message.size();
  const auto queued = queuedBytes_.load();
  // Media waits behind at most the bound: beyond it a frame is dropped at once rather than sent
  // late. An idle link takes any one message, however large.
  if (droppable) {
    if (queued > 0 && queued + size > maxQueuedBytes_) return false;
  } else if (queued + size > 4 * maxQueuedBytes_) {
    // The peer has stopped reading: what is queued would never drain.
    abort();
    return false;
  }
  queuedBytes_ += size;
  asio::post(socket_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
    if (self->finished_) return;
    self->queue_.push_back(std::move(message));
    if (!self->writing_) self->writeNext();
  });
  return true;
}

// What was sent before the close still goes out, in order, and only then does the link end: a
// leave must not drop the messages a member sent just before it (the peer reads them before the
// end of the stream). A peer that does not read within kCloseDrainLimit loses the rest. Nothing
// read after the close is handed on.
void LoopbackLink::close() {
  closed_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    if (!self->writing_) return self->finish();
    self->drainTimer_.expires_after(kCloseDrainLimit);
    self->drainTimer_.async_wait([self](const boost::system::error_code& error) {
      if (!error) self->finish();
    });
  });
}

void LoopbackLink::abort() {
  closed_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(); });
}

void LoopbackLink::readHeader() {
  asio::async_read(socket_, asio::buffer(header_),
                   [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                     if (error || self->finished_) return self->finish();
                     self->heard_ = true;
                     const auto length = bodyLength(self->header_);
                     if (!length || *length > self->maxIncomingBody_) return self->finish();
                     self->readBody(self->bodyFor(*length), *length, 0);
                   });
}

// Until the first head is in, bytes the peer sent wait in the socket: a head is read only once
// whole, and a message always has a body after it.
bool LoopbackLink::heardFrom() const {
  boost::system::error_code ignored;
  return heard_ || socket_.available(ignored) > 0;
}

// A free pooled buffer, best one already large enough; a fresh one for small bodies or when every
// pooled buffer is still held. A reused buffer keeps what it held up to `length`, so nothing is
// cleared that the read overwrites anyway.
LoopbackLink::Body LoopbackLink::bodyFor(std::uint32_t length) {
  if (length < kPooledFrom) return std::make_shared<std::vector<std::uint8_t>>();
  std::shared_ptr<PooledBody>* chosen = nullptr;
  for (auto& slot : pool_) {
    const bool free = !slot || !slot->lent.load(std::memory_order_acquire);
    if (!free) continue;
    if (slot && slot->bytes.capacity() >= length) {
      chosen = &slot;
      break;
    }
    if (!chosen) chosen = &slot;
  }
  if (!chosen) return std::make_shared<std::vector<std::uint8_t>>();
  if (!*chosen) *chosen = std::make_shared<PooledBody>();
  const auto slot = *chosen;
  slot->lent.store(true, std::memory_order_relaxed);
  // Made for a full HD picture from the first, so that a stream whose pictures change size within
  // that reads into memory already in place (see reserveResident).
  reserveResident(slot->bytes, kReusedPictureBytes);
  slot->bytes.resize(std::min<std::size_t>(slot->bytes.size(), length));
  // Released on whichever thread lets the last holder go; the release pairs with the acquire above.
  return Body(&slot->bytes, [slot](std::vector<std::uint8_t>*) { slot->lent.store(false, std::memory_order_release); });
}

// Reads the body in steps of at most kReadStep bytes. A fresh buffer is reserved at most
// kReserveAhead bytes beyond what has arrived, so that a frame of a few megabytes is read into one
// allocation while an announced length alone still costs at most that much. The buffer never
// shrinks during the read (a reused one would be cleared again as it grew back).
void LoopbackLink::readBody(Body body, std::uint32_t length, std::size_t received) {
  constexpr std::size_t kReadStep = 256 * 1024;
  constexpr std::size_t kReserveAhead = 8 * 1024 * 1024;
  if (received == length) {
    const auto message = parse(*body);
    if (!message) return finish();
    if (onMessage_ && !closing_) onMessage_(*message, body);
    if (!finished_) readHeader();
    return;
  }
  const auto step = std::min<std::size_t>(kReadStep, length - received);
  if (body->size() < received + step) {
    if (body->capacity() < received + step) {
      body->reserve(std::min<std::size_t>(length, received + std::max(step, kReserveAhead)));
    }
    body->resize(received + step);
  }
  socket_.async_read_some(asio::buffer(body->data() + received, step),
                          [self = shared_from_this(), body, length, received](const boost::system::error_code& error,
                                                                               std::size_t count) mutable {
                            if (error || self->finished_) return self->finish();
                            self->readBody(std::move(body), length, received + count);
                          });
}

void LoopbackLink::writeNext() {
  if (queue_.empty() || finished_) {
    writing_ = false;
    if (closing_) finish();
    return;
  }
  writing_ = true;
  auto front = queue_.front();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(*front.head), asio::const_buffer()};
  if (front.tail) {
    buffers[1] = asio::buffer(front.tail->data() + front.tailOffset, front.tail->size() - front.tailOffset);
  }
  asio::async_write(socket_, buffers,
                    [self = shared_from_this(), front](const boost::system::error_code& error, std::size_t) {
                      self->queuedBytes_ -= front.size();
                      if (!self->queue_.empty()) self->queue_.pop_front();
                      if (error) return self->finish();
                      self->writeNext();
                    });
}

void LoopbackLink::finish() {
  if (finished_) return;
  finished_ = true;
  closed_ = true;
  drainTimer_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  queue_.clear();
  if (auto onClosed = std::move(onClosed_)) onClosed();
  onMessage_ = nullptr;
}

}  // namespace orvina::platform::rtc_loopback
