#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quva {

// What a teardown needs of the connection manager. Members are awaited from any executor.
class RealtimeConnectionClosing {
 public:
  virtual ~RealtimeConnectionClosing() = default;
  // The id of the service session the connection holds, if any.
  virtual boost::asio::awaitable<std::optional<std::string>> activeSessionID() = 0;
  // Tears the connection down and closes its session; returns the closed session's id. A failure
  // of the close is thrown after the rest of the teardown has happened.
  virtual boost::asio::awaitable<std::optional<std::string>> disconnect() = 0;
};

}  // namespace quva
