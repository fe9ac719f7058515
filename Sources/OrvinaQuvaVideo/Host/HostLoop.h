#pragma once

#include "OrvinaQuvaVideo/Host/CommandStream.h"
#include "OrvinaQuvaVideo/Host/NativeHost.h"

#include <boost/asio/awaitable.hpp>

namespace orvina::video {

// The main loop of host mode, on the main thread: starts one coroutine per command in arrival
// order, each keeping its command's share of the stream's byte bound until it has answered. When
// the stream ends it cancels the uploads still running (their commands answer at once), waits for
// every command still running (oldest first), then stops the host. Finished commands are forgotten
// as the loop goes, so only running ones are kept.
boost::asio::awaitable<void> runHostLoop(NativeHost& host, CommandStream& commands);

}  // namespace orvina::video
