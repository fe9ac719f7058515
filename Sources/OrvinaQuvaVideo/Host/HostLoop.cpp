#include "OrvinaQuvaVideo/Host/HostLoop.h"

#include "Platform/Async/Task.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>

namespace orvina::video {
namespace {

boost::asio::awaitable<void> handleHolding(NativeHost& host, CommandStream::Command command) {
  co_await host.handle(std::move(command.object));
}  // the hold goes with the frame, once the reply is queued

}  // namespace

boost::asio::awaitable<void> runHostLoop(NativeHost& host, CommandStream& commands) {
  const auto mainThread = co_await boost::asio::this_coro::executor;
  std::deque<platform::Task<void>> running;
  for (;;) {
    auto command = co_await commands.next();
    if (!command) break;
    std::erase_if(running, [](const platform::Task<void>& task) { return task.done(); });
    running.push_back(platform::Task<void>::spawn(mainThread, handleHolding(host, std::move(*command))));
  }
  // The end of input ends the session at once, as "stop" does: a start that waits for the room or
  // its first frame, or an upload, gives up now and answers instead of holding the exit.
  co_await host.stop();
  for (auto& task : running) co_await task.join();
  // A command that was running may have built something before it saw the stop.
  co_await host.stop();
}

}  // namespace orvina::video
