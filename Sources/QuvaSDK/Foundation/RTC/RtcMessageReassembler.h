#pragma once

#include "QuvaSDK/Foundation/RTC/RtcMessageCodec.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quva {

// The receiving side of RtcMessageCodec: joins fragment packets into the message they were cut
// from. Bounded: at most `maxOpenMessages` messages are collected at once (the oldest is dropped to
// make room), each of 2 to 512 fragments and at most 262144 bytes of text. Runs on its owner's
// sequence; not thread-safe.
class RtcMessageReassembler {
 public:
  // Throws std::invalid_argument when `maxOpenMessages` is 0: no fragment could ever be kept.
  explicit RtcMessageReassembler(std::size_t maxOpenMessages = 8);

  struct Result {
    std::optional<std::string> message;  // a complete message
    std::optional<std::string> error;    // why the packet was dropped
  };

  // A packet that is not a fragment is a whole message by itself. A fragment completes its message
  // when the last missing index arrives; inconsistent fragments drop their message.
  Result accept(const RtcPacket& packet);

  std::size_t openMessageCount() const { return open_.size(); }

 private:
  struct Partial {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::uint64_t arrival = 0;
    std::map<std::size_t, std::string> pieces;
  };

  std::size_t maxOpenMessages_;
  std::uint64_t arrivals_ = 0;
  std::map<std::string, Partial> open_;
};

}  // namespace quva
