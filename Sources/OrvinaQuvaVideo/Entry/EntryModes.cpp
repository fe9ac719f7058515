#include "OrvinaQuvaVideo/Entry/EntryModes.h"

#include "OrvinaQuvaVideo/Benchmark/FrameBenchmark.h"
#include "OrvinaQuvaVideo/Entry/FrameDescriptor.h"
#include "OrvinaQuvaVideo/Frames/NativeFrameOutput.h"
#include "OrvinaQuvaVideo/Host/HostLoop.h"
#include "OrvinaQuvaVideo/Host/NativeControlOutput.h"
#include "OrvinaQuvaVideo/Host/NativeHost.h"
#include "OrvinaQuvaVideo/Host/StdinCommandReader.h"
#include "OrvinaQuvaVideo/Output/CameraSinkWriter.h"
#include "OrvinaQuvaVideo/Output/NativeOutputState.h"
#include "OrvinaQuvaVideo/SelfTest/NativeVideoSelfTest.h"
#include "OrvinaQuvaVideo/Session/QuvaSessionSdk.h"
#include "Platform/Media/SyntheticCameraBackend.h"
#include "Platform/Media/UnavailableCameraBackend.h"
#include "Platform/Settings/Settings.h"
#include "Platform/Async/Clock.h"
#include "Platform/Async/IoContextThread.h"
#include "Platform/Codec/LibavH264Codec.h"
#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Logging/SecretRedaction.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>

namespace orvina::video {
namespace {

constexpr std::size_t kBenchmarkLineLimit = 8192;

bool hasArgument(std::span<const std::string> arguments, std::string_view flag) {
  return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

void logFailure(const char* what) {
  platform::processLogSink()->write({"com.orvinalabs.quva-video", "entry", platform::LogType::error, what});
}

// A frame write blocks until the host reads descriptor 3. A host that has stopped reading it must
// not hold the exit: the writer gets a bounded time to finish, and is otherwise left blocked for the
// process's end to stop (its job holds everything it touches).
void finishFrameWrites(std::unique_ptr<boost::asio::thread_pool>& framesQueue) {
  auto written = std::make_shared<std::promise<void>>();
  auto finished = written->get_future();
  boost::asio::post(*framesQueue, [written] { written->set_value(); });
  if (finished.wait_for(kFrameDrainBound) == std::future_status::ready) {
    framesQueue->join();
  } else {
    logFailure("A frame write to descriptor 3 was still blocked at exit: the host stopped reading it");
    static_cast<void>(framesQueue.release());
  }
}

int runBenchmark() {
  NativeControlOutput output(STDOUT_FILENO);
  const json::Json failed{{"event", "benchmark-failed"}};
  const auto payload = readBenchmarkInput(STDIN_FILENO);
  if (!payload) {
    output.send(failed);
    output.close(NativeControlOutput::kExitGrace);
    return 1;
  }
  boost::asio::io_context mainThread;
  auto framesQueue = std::make_unique<boost::asio::thread_pool>(1);
  NativeFrameOutput frames(kFrameDescriptor, framesQueue->get_executor());
  std::optional<json::Json> result;
  auto body = benchmarkFrames(*payload, frames, output, platform::SystemClock::shared(),
                              platform::AsioSleeper::shared());
  auto completion = [&result](std::exception_ptr error, json::Json value) {
    if (!error) result = std::move(value);
  };
  boost::asio::co_spawn(mainThread, std::move(body), completion);
  mainThread.run();
  finishFrameWrites(framesQueue);
  output.send(result ? *result : failed);
  output.close(NativeControlOutput::kExitGrace);
  return result ? 0 : 1;
}

int runSelfTest() {
  NativeControlOutput output(STDOUT_FILENO);
  platform::LibavH264CodecProvider codecs;
  const int status = runSelfTestMode(output, codecs);
  output.close(NativeControlOutput::kExitGrace);
  return status;
}

// The process's settings. Host mode runs whatever they hold, as its host must get answers: each
// unusable one is logged, keeps its default, and makes what depends on it refuse (QuvaSessionSdk,
// the cameras) instead of quietly working with a default the user did not choose.
platform::SettingsReading hostSettings() {
  auto reading = platform::Settings::read();
  // A message quotes the value it refused, which may be a secret pasted into the wrong variable (an
  // API key) or hold one (a URL's password). No key is known this early, so the value itself is left
  // out here, besides what the log redaction finds by shape; a refused start repeats the message
  // with the value, the keys the host sent taken out (see CommandFailureLog).
  for (const auto& problem : reading.problems) {
    std::string message = problem.message;
    if (const char* value = std::getenv(problem.variable.c_str()); value != nullptr && *value != '\0') {
      const std::string quoted = "\"" + std::string(value) + "\"";
      if (const auto at = message.rfind(quoted); at != std::string::npos) {
        message.replace(at, quoted.size(), quva::secret_redaction::kRedacted);
      }
    }
    logFailure(quva::secret_redaction::redactSecrets(message).c_str());
  }
  return reading;
}

std::shared_ptr<platform::CameraBackend> hostCameras(const platform::SettingsReading& reading,
                                                     const platform::Clock& clock, platform::Sleeper& sleeper) {
  if (reading.unusable("QUVA_SYNTHETIC_CAMERA")) {
    return std::make_shared<platform::UnavailableCameraBackend>("QUVA_SYNTHETIC_CAMERA is unusable");
  }
  return platform::makePlatformCameraBackend(reading.settings, clock, sleeper);
}

int runHostMode() {
  auto settings = hostSettings();
  const auto& clock = platform::SystemClock::shared();
  auto& sleeper = platform::AsioSleeper::shared();
  boost::asio::io_context mainThread;
  // The frame channel's writes, the camera's input queue and the freshness check each have their
  // own thread: none of them may wait for the main thread or for one another.
  // Held by pointer: at exit a writer blocked on descriptor 3 is left behind (see below).
  auto framesQueue = std::make_unique<boost::asio::thread_pool>(1);
  std::optional<platform::IoContextThread> inputQueue(std::in_place);
  boost::asio::thread_pool freshnessQueue(1);
  // The command reader holds commands back while the host is behind on the replies or the main
  // thread on the commands; either rings this when room returns.
  platform::ReaderWakeup wakeup;
  NativeControlOutput output(STDOUT_FILENO, NativeControlOutput::kBehindBytes, [&wakeup] { wakeup.ring(); });
  NativeFrameOutput frames(kFrameDescriptor, framesQueue->get_executor());
  platform::LibavH264CodecProvider codecs;
  const auto cameras = hostCameras(settings, clock, sleeper);
  QuvaSessionSdk sdk(mainThread, std::move(settings));
  auto mediaOutput = NativeOutputState::make(
      {output, frames, clock, sleeper, boost::asio::make_strand(freshnessQueue.get_executor()), [&clock] {
         return std::make_unique<CameraSinkWriter>(
             CameraSinkWriter::Dependencies{&CameraSinkWriter::systemNodes, platform::openSystemV4l2Device, clock},
             true);
       }});
  {
    NativeHost host({mainThread.get_executor(), output, frames, mediaOutput, sdk, *cameras,
                     inputQueue->makeStrand(), codecs, clock, sleeper});
    CommandStream commands([&wakeup] { wakeup.ring(); });
    // A host that has closed standard input and taken none of its replies for a second has gone:
    // what it sent and the program did not take yet is dropped.
    StdinCommandReader reader(STDIN_FILENO, commands, output, wakeup, platform::PacedReader::kHostPatience);
    // SIGTERM (a host that quits ends its companions so) and SIGINT end the input: no more is read,
    // the commands taken are answered, and the session is stopped and closed at the service, as at
    // the end of input.
    boost::asio::signal_set signals(mainThread, SIGTERM, SIGINT);
    signals.async_wait([&reader, &commands](const boost::system::error_code& error, int) {
      if (error) return;
      reader.stop();
      commands.finish();
    });
    auto completion = [&signals](std::exception_ptr error) {
      signals.cancel();
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        logFailure(failure.what());
      } catch (...) {
        logFailure("host loop failed");
      }
    };
    boost::asio::co_spawn(mainThread, runHostLoop(host, commands), completion);
    // Only the set-up above may fail softly (see runOrvinaQuvaVideo): what escapes the running
    // program still ends the process at once.
    [&mainThread]() noexcept { mainThread.run(); }();
  }
  // The session is closed and its camera stopped: what is left on these two threads (the freshness
  // timer, a late capture callback) is abandoned rather than waited for.
  mediaOutput.reset();
  freshnessQueue.stop();
  inputQueue.reset();
  freshnessQueue.join();
  finishFrameWrites(framesQueue);
  // The last replies get the same bounded time from a host that has stopped reading them.
  output.close(NativeControlOutput::kExitGrace);
  return 0;
}

}  // namespace

std::optional<json::Json> readBenchmarkInput(int fd) {
  std::string line;
  char chunk[1024];
  bool sawLineEnd = false;
  while (!sawLineEnd && line.size() <= kBenchmarkLineLimit + 1) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const std::string_view bytes(chunk, std::size_t(count));
    const auto end = bytes.find('\n');
    line.append(bytes.substr(0, end));
    sawLineEnd = end != std::string_view::npos;
  }
  if (!sawLineEnd && line.empty()) return std::nullopt;
  if (sawLineEnd && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kBenchmarkLineLimit) return std::nullopt;
  auto object = json::parse(line);
  if (!object || !object->is_object()) return std::nullopt;
  return object;
}

int runOrvinaQuvaVideo(std::span<const std::string> arguments) {
  if (hasArgument(arguments, "--benchmark-frames")) return runBenchmark();
  if (hasArgument(arguments, "--self-test")) return runSelfTest();
  try {
    return runHostMode();
  } catch (const std::exception& failure) {
    // The set-up failed, most often for a thread the machine would not give: said once, and the
    // host sees its output end.
    logFailure((std::string("OrvinaQuvaVideo cannot start: ") + failure.what()).c_str());
    return 1;
  }
}

}  // namespace orvina::video
