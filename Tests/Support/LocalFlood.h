#pragma once

// What a local peer floods the service emulator with, for its process tests and its flood
// benchmark: idle TCP connections, and joins that only check the room hub still answers.

#include "Platform/RtcLoopback/LoopbackWire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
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
