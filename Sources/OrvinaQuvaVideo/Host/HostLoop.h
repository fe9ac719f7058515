#pragma once

#include "OrvinaQuvaVideo/Host/CommandStream.h"
#include "OrvinaQuvaVideo/Host/NativeHost.h"

#include <boost/asio/awaitable.hpp>

namespace orvina::video {

// The main loop of host mode, on the main thread: starts one coroutine per command in arrival
// order, each keeping its command's share of the stream's byte bound until it has answered. When
// the stream ends it stops the host at once (the commands still running see the stop and answer),
// waits for every command still running (oldest first), then stops the host again. Finished
// commands are forgotten as the loop goes, so only running ones are kept.
boost::asio::awaitable<void> runHostLoop(NativeHost& host, CommandStream& commands);

}  // namespace orvina::video
