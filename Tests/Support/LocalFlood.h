#pragma once

// What a local peer floods the service emulator with, for its process tests and its flood
// benchmark: idle TCP connections (a fixed set, or a set kept up by reopening what the servers
// close), and joins that only check the room hub still answers.

#include "Platform/RtcLoopback/LoopbackWire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace orvina::testing {

// `perPort` connections to each port, connected and never written to.
inline std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idleConnections(
    boost::asio::io_context& io, std::initializer_list<std::uint16_t> ports, int perPort) {
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
  for (const auto port : ports) {
    for (int index = 0; index < perPort; ++index) {
      idle.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
      idle.back()->connect({boost::asio::ip::address_v4::loopback(), port});
    }
  }
  return idle;
}

// Keeps `perPort` connections open to each port on a thread of its own, opening a new one for each
// the server closes, as a hostile local process would. Each writes `greeting` once connected (such
// as a join request), then nothing more; without one it never writes.
class IdleFlood {
 public:
  IdleFlood(std::vector<std::uint16_t> ports, int perPort, std::vector<std::uint8_t> greeting = {})
      : greeting_(std::move(greeting)), thread_([this, ports, perPort] { run(ports, perPort); }) {}
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t reopened() const { return reopened_.load(); }

 private:
  static int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // completes in the background
    return fd;
  }

  // Watched for the server's close, and, until the greeting is written, for the connection's
  // completion.
  short events() const { return short(POLLIN | POLLRDHUP | (greeting_.empty() ? 0 : POLLOUT)); }

  void run(const std::vector<std::uint16_t>& ports, int perPort) {
    std::vector<pollfd> sockets;
    std::vector<std::uint16_t> portOf;
    for (const auto port : ports) {
      for (int index = 0; index < perPort; ++index) {
        sockets.push_back({connectTo(port), events(), 0});
        portOf.push_back(port);
      }
    }
    while (!stop_) {
      if (::poll(sockets.data(), sockets.size(), 20) <= 0) continue;
      for (std::size_t index = 0; index < sockets.size(); ++index) {
        auto& socket = sockets[index];
        if (socket.revents == 0) continue;
        if ((socket.revents & POLLOUT) != 0 && (socket.revents & (POLLERR | POLLHUP)) == 0) {
          ::send(socket.fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          socket.events = POLLIN | POLLRDHUP;
        }
        char byte = 0;
        const auto got = ::recv(socket.fd, &byte, 1, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        ::close(socket.fd);
        socket = {connectTo(portOf[index]), events(), 0};
        ++reopened_;
      }
    }
    for (const auto& socket : sockets) ::close(socket.fd);
  }

  const std::vector<std::uint8_t> greeting_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

// A join with a token the hub refuses: any reply within ten seconds shows the hub accepted and read
// the connection.
inline bool hubAnswersAJoin(std::uint16_t port) {
  namespace wire = platform::rtc_loopback;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::asio::write(socket, boost::asio::buffer(wire::encodeJoin({"app", "room", "someone", "not-a-token", false, false})));
  std::array<std::uint8_t, wire::kHeaderBytes> header{};
  boost::system::error_code error;
  boost::asio::read(socket, boost::asio::buffer(header), error);
  return !error && wire::bodyLength(header).has_value();
}

}  // namespace orvina::testing
