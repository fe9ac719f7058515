/*
 * Sends a burst of numbered messages across a real loopback TCP connection between two
 * LoopbackLink objects, closes the sending end at once, and checks that the burst arrives whole
 * and in order before the end callback. Both sockets share one io_context, which the test thread
 * itself turns.
 */
#include "Platform/RtcLoopback/LoopbackLink.h"
#include "Platform/RtcLoopback/LoopbackWire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

namespace orvina::platform::rtc_loopback {
namespace {

namespace asio = boost::asio;

LoopbackLink::Bytes dataMessage(std::uint64_t sequence) {
  const std::vector<std::uint8_t> payload(1000, std::uint8_t(sequence));
  return std::make_shared<const std::vector<std::uint8_t>>(
      encodeMedia(MessageType::data, {0, sequence, 0, 0, 1, 0}, payload));
}

// A member that leaves right after sending: everything it sent reaches the other end, in order,
// before the end of the link, and nothing sent after the close goes out.
TEST(LoopbackLinkTest, MessagesSentBeforeACloseAllArriveBeforeTheEnd) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint() then gives to the client. The
  // blocking connect can come before accept on one thread because a listening socket queues the
  // connection.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::socket server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  auto sender = std::make_shared<LoopbackLink>(std::move(client), 1 << 20);
  auto receiver = std::make_shared<LoopbackLink>(std::move(server), 1 << 20);
  std::vector<std::uint64_t> received;
  bool ended = false;
  receiver->start([&](const Message& message, const LoopbackLink::Bytes&) { received.push_back(message.media.sequence); },
                  [&] { ended = true; });
  sender->start([](const Message&, const LoopbackLink::Bytes&) {}, [] {});

  constexpr std::uint64_t kSent = 200;
  // The io_context has not been turned yet, so no completion handler has run when close() follows.
  for (std::uint64_t sequence = 1; sequence <= kSent; ++sequence) ASSERT_TRUE(sender->send(dataMessage(sequence), false));
  sender->close();
  EXPECT_FALSE(sender->send(dataMessage(kSent + 1), false));

  for (int turn = 0; turn < 100'000 && !ended; ++turn) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ended);
  std::vector<std::uint64_t> expected(kSent);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace orvina::platform::rtc_loopback
