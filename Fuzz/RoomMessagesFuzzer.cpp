// Room data packets from a peer: the input is cut into packets at line feeds and given to a
// reassembler whose bound comes from the first byte (0 included, which must be refused). A message
// the codec accepts (and that does not itself look like a fragment) must come back whole through the
// reassembler.

#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"
#include "QuvaSDK/Foundation/RTC/RtcMessageReassembler.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = data[0] % 9;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (bound == 0) {
    try {
      quva::RtcMessageReassembler refused(bound);
      std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
  }
  quva::RtcMessageReassembler reassembler(bound);
  for (std::size_t start = 0; start <= input.size();) {
    const auto end = std::min(input.find('\n', start), input.size());
    const auto piece = input.substr(start, end - start);
    reassembler.accept(quva::RtcPacket(piece.begin(), piece.end()));
    if (reassembler.openMessageCount() > bound) std::abort();
    start = end + 1;
  }

  // A message that is itself shaped as a fragment is taken for one by any receiver: no round trip.
  if (input.find(quva::RtcMessageCodec::kFragmentEvent) != std::string_view::npos) return 0;
  std::vector<quva::RtcPacket> packets;
  try {
    packets = quva::RtcMessageCodec::encode(input);
  } catch (const std::exception&) {
    return 0;  // not a message the codec sends
  }
  quva::RtcMessageReassembler receiver;
  std::optional<std::string> message;
  for (const auto& packet : packets) {
    if (auto result = receiver.accept(packet); result.message) message = std::move(result.message);
  }
  if (message != std::string(input)) std::abort();
  return 0;
}
