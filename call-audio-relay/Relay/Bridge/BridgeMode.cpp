#include "Relay/Bridge/BridgeMode.h"

#include "Platform/Async/Clock.h"
#include "Platform/Logging/LogSink.h"
#include "Relay/Bridge/CommandBacklog.h"
#include "Relay/Bridge/CommandReader.h"
#include "Relay/Bridge/MacAudioBridge.h"
#include "Relay/Output/OutputWriter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <string>

namespace orvina::relay {

namespace {

// How long lines queued at shutdown wait while the host takes none of them.
constexpr std::chrono::milliseconds shutdownGrace{300};

void reportDroppedChunks(std::uint64_t dropped) {
  const std::string text = "The host did not read: " + std::to_string(dropped) + " audio chunks were dropped";
  platform::processLogSink()->write({"com.orvinalabs.call-audio-relay", "output", platform::LogType::error, text});
}

}  // namespace

void runBridge(AudioHal& hal, const RunningProcesses& processes, int inputFd, int outputFd) {
  // The reader holds commands back while the output or the bridge has no room for more; either rings
  // this when room returns.
  ReaderWakeup wakeup;
  OutputWriter output(outputFd, OutputWriter::Limits{}, &reportDroppedChunks, [&wakeup] { wakeup.ring(); });
  CommandBacklog backlog(CommandBacklog::Limits{}, [&wakeup] { wakeup.ring(); });
  // The call monitor's reads run here, off the bridge's strand, and the mutes of LINE's playback on a
  // thread of their own.
  boost::asio::thread_pool reads(1);
  boost::asio::thread_pool mutes(1);
  boost::asio::io_context io(1);
  MacAudioBridge bridge(io.get_executor(),
                        MacAudioBridge::Dependencies{hal, processes, platform::SystemClock::shared(),
                                                     platform::AsioSleeper::shared(),
                                                     [&output](const json::Json& event) { output.send(event); },
                                                     [&io] { io.stop(); },
                                                     [&output](std::string line) { output.sendLine(std::move(line), true); }},
                        reads.get_executor(), mutes.get_executor());
  // The announcement is queued before the first command can be.
  bridge.start();
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&bridge](const boost::system::error_code& error, int) {
    if (!error) bridge.shutdown();
  });
  // A host that reads nothing holds further commands back (in the input pipe) rather than letting
  // their replies pile up; its close of the input still ends the relay, once the output has stood
  // still for a second (a host that closes and still reads gets every acknowledgement).
  CommandReader reader(
      inputFd,
      [&bridge, &backlog](json::Json command, std::size_t bytes) {
        backlog.added(bytes);
        bridge.submit(std::move(command), [&backlog, bytes] { backlog.finished(bytes); });
      },
      [&bridge] { bridge.shutdown(); },
      CommandReader::Pacing{[&output, &backlog] { return output.hasRoom() && backlog.hasRoom(); }, &wakeup,
                            [&output] { return output.stalledSince(); }, platform::PacedReader::kHostPatience});
  io.run();
  reads.join();
  mutes.join();
  reader.stop();
  output.stop(shutdownGrace);
}

}  // namespace orvina::relay
