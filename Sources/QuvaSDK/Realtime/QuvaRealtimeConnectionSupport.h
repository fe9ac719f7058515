#pragma once

// What the connection manager's connection half and quality half share; included by those two
// sources only.

#include "Platform/Async/AwaitOn.h"
#include "Platform/Async/RunToEnd.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Realtime/QuvaRealtimeConnectionManager.h"

namespace quva {

namespace realtime_connection {

// The "Realtime" records of the connection manager.
const QuvaLogger& connectionLogger();
// "CANCELLED" "Realtime connection was cancelled".
QuvaError connectionCancelledError();
// `format` with the whole-number sides of `targetSize` when there is one.
RealtimeVideoFormat withTargetSize(RealtimeVideoFormat format, const std::optional<RealtimeSize>& targetSize);

}  // namespace realtime_connection

// Every operation runs to its end on the strand, so that a cancelled caller still gets its
// rollback and its session closed; the manager stays alive until it has.
template <class T>
boost::asio::awaitable<T> QuvaRealtimeConnectionManager::onStrand(boost::asio::awaitable<T> body) {
  const auto self = shared_from_this();
  auto operation = orvina::platform::awaitOn(strand_, orvina::platform::runToEnd(std::move(body)));
  co_return co_await std::move(operation);
}

template <class T>
boost::asio::awaitable<T> QuvaRealtimeConnectionManager::onMain(boost::asio::awaitable<T> body) {
  return orvina::platform::awaitOn(mainExecutor_, std::move(body));
}

}  // namespace quva
