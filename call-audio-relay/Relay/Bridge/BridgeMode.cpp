#include "Relay/Bridge/BridgeMode.h"

#include "Platform/Async/Clock.h"
#include "Relay/Bridge/CommandReader.h"
#include "Relay/Bridge/MacAudioBridge.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace orvina::relay {

void runBridge(AudioHal& hal, const RunningProcesses& processes, ProtocolOutput& output, int inputFd) {
  boost::asio::io_context io(1);
  MacAudioBridge bridge(io.get_executor(),
                        MacAudioBridge::Dependencies{hal, processes, platform::SystemClock::shared(),
                                                     platform::AsioSleeper::shared(),
                                                     [&output](const json::Json& event) { output.send(event); },
                                                     [&io] { io.stop(); }});
  // The announcement is queued before the first command can be.
  bridge.start();
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&bridge](const boost::system::error_code& error, int) {
    if (!error) bridge.shutdown();
  });
  CommandReader reader(
      inputFd, [&bridge](json::Json command) { bridge.submit(std::move(command)); }, [&bridge] { bridge.shutdown(); });
  io.run();
  reader.stop();
}

}  // namespace orvina::relay
