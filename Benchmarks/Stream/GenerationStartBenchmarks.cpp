// How fast a generation start is confirmed and shows its first frame, against the service emulator
// in this process over the loopback engine: 640x360 pushed at 30 fps, 20 start/stop cycles. The
// SDK's executors run on threads of their own here, as in the program.

#include "QuvaSDK/Stream/StreamController.h"

#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "QuvaEmulator/QuvaEmulator.h"
#include "QuvaSDK/Foundation/RTC/RtcEngineManager.h"
#include "QuvaSDK/Foundation/RTC/RtcManager.h"
#include "QuvaSDK/Stream/RoomController.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace quva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives one session of an in-process emulator and times repeated generation starts in it. A
// camera thread pushes flat frames for the whole run, while the benchmark thread starts and stops
// tasks by blocking on coroutines spawned on the main runner. The remote frame listener notes the
// first frame of each cycle and matches returning frames to their push times. Those notes are
// shared between threads under one mutex. The room must be joined and configured before the first
// start, and the camera must stop before the engine is destroyed.
constexpr const char* kAppId = "stream-benchmark-app";
constexpr std::int64_t kWidth = 640;
constexpr std::int64_t kHeight = 360;
constexpr int kCycles = 20;
constexpr double kFramePeriodMs = 1000.0 / 30;

// Takes its own copy to sort and picks index share * size, rounded down and capped at the last
// element. With 20 values, 0.5 picks index 10, the eleventh smallest, and 0.95 picks index 19, the
// largest, so the p95 over 20 cycles is their worst case.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

VideoFrame flatFrame(std::int64_t timeMs) {
  // NV12 needs one and a half bytes per pixel: 230400 of luma, then 115200 of interleaved chroma,
  // 345600 in all. Chroma 128 is neutral, so the picture is plain grey.
  std::vector<std::uint8_t> bytes(std::size_t(kWidth * kHeight * 3 / 2), 128);
  std::fill_n(bytes.begin(), kWidth * kHeight, std::uint8_t(60));
  const ByteBuffer data(std::move(bytes));
  // Both planes point into the one buffer, chroma starting at offset 230400. Its stride is also
  // the full width, since each row holds 320 two-byte pairs.
  return VideoFrame(VideoFormat{kWidth, kHeight, VideoPixelFormat::nv12}, timeMs * 1000, VideoRotation::rotation0,
                    VideoFramePlanes{VideoFramePlane(data, kWidth, 0, kWidth * kHeight),
                                     VideoFramePlane(data, kWidth, kWidth * kHeight, kWidth * kHeight / 2)});
}

// An io_context run by a thread of its own until destroyed.
struct Runner {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Declared last because members are built in order: the thread runs io at once, and the work
  // guard must already exist or run() could return for lack of work.
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    // Handlers still queued are dropped rather than run, so whatever must finish has to be awaited
    // before this point.
    io.stop();
    thread.join();
  }
};

// Blocks the calling thread until the coroutine ends, and rethrows its exception. Calling it from
// the thread that runs io would deadlock, as nothing would be left to resume the coroutine.
template <class T>
T await(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  return boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future).get();
}

void BM_GenerationStartToConfirmationAndFirstFrame(benchmark::State& state) {
  orvina::emulator::EmulatorConfig config;
  config.rtcAppId = kAppId;
  orvina::emulator::QuvaEmulator emulator(config);
  Runner main;
  Runner background;
  auto& clock = orvina::platform::SystemClock::shared();
  auto& sleeper = orvina::platform::AsioSleeper::shared();

  orvina::platform::rtc_loopback::LoopbackRtcEngine::Options engine;
  engine.hubAddress = emulator.hubAddress();
  auto engines = RtcEngineManager::make(kAppId, std::make_shared<orvina::platform::rtc_loopback::LoopbackRtcEngineProvider>(engine),
                                        RtcRuntime{background.io.get_executor(), &clock, &sleeper});
  auto rtc = RtcManager::make(engines, 15s, {main.io.get_executor(), background.io.get_executor(), &sleeper});
  auto room = RoomController::make(rtc, main.io.get_executor(), nullptr, sleeper, RoomHeartbeatSleeper::live(sleeper));
  auto quality = QualityController::make(rtc, std::make_shared<orvina::platform::InMemoryKeyValueStore>(),
                                         main.io.get_executor(), clock);

  std::mutex mutex;
  // The mutex guards this map, firstFrame and roundTrips.
  std::map<std::int64_t, Clock::time_point> pushedAt;  // media ms -> push time
  std::optional<Clock::time_point> firstFrame;
  std::vector<double> roundTrips;
  StreamController::Dependencies d;
  d.rtcManager = rtc;
  d.roomController = room;
  d.encodingController = std::make_shared<EncodingController>(rtc);
  d.qualityController = quality;
  d.errorListener = [](const QuvaError&) {};
  d.remoteStreamListener = [&](const std::optional<RemoteStream>& stream) {
    if (!stream) return rtc->setRemoteVideoFrameListener(nullptr, {});
    rtc->setRemoteVideoFrameListener(
        [&](const RealtimeVideoFrame& frame) {
          const auto now = Clock::now();
          std::lock_guard guard(mutex);
          if (!firstFrame) firstFrame = now;
          // The timestamp is brought back to milliseconds to match the camera's key. A frame whose
          // time is not in the map still counts as a first frame but gives no round trip.
          const auto found = pushedAt.find(frame.presentationTimeStamp().convertScale(1000).value());
          if (found != pushedAt.end()) roundTrips.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
        },
        *stream);
  };
  d.mainExecutor = main.io.get_executor();
  d.sleeper = &sleeper;
  auto stream = StreamController::make(d);

  // A session through the API, as in the program.
  const orvina::loopback::RecordedRequest create{
      "POST", std::string(orvina::emulator::EmulatorApi::kBasePath) + "/session", {{"X-Api-Key", "emulator-key"}},
      R"({"model":"q2.1"})"};
  const auto data = nlohmann::json::parse(orvina::loopback::settle(emulator.api().handle(create)).body).at("data");
  // modelExtra is a string that itself holds JSON, hence the second parse.
  const auto extra = nlohmann::json::parse(data.at("modelExtra").get<std::string>());
  const RealtimeSessionConnection connection{extra.at("room_id"), extra.at("rtc_user_id"), extra.at("room_token"),
                                             extra.at("rtc_bot_id")};
  await(main.io, rtc->initialize());
  RealtimeVideoFormat format;
  format.width = kWidth;
  format.height = kHeight;
  format.fps = 30;
  EncodingController(rtc).configure(format);
  rtc->useExternalVideoSource();
  await(main.io, room->join(connection, [] {}));
  stream->configureRoom(connection.roomID, connection.botName);
  stream->publishLocalStream(false);

  std::atomic<bool> filming{true};
  std::thread camera([&] {
    std::int64_t mediaMs = 1000;
    auto next = Clock::now();
    while (filming) {
      {
        // The time is stored before the push, so the entry exists when the frame comes back, and
        // the lock is released first so that the listener need not wait for the push.
        std::lock_guard guard(mutex);
        pushedAt[mediaMs] = Clock::now();
        // Drops the smallest media time, which is the oldest; 600 entries cover about 20 s at 30
        // fps.
        if (pushedAt.size() > 600) pushedAt.erase(pushedAt.begin());
      }
      rtc->pushExternalVideoFrame(flatFrame(mediaMs));
      mediaMs += 33;
      // Deadlines advance from the previous deadline, not from now, so the cost of a push does not
      // slow the frame rate.
      next += std::chrono::microseconds(33'333);
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<double> toConfirmed, toFirstFrame;
  for (auto _ : state) {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      {
        std::lock_guard guard(mutex);
        // Without this, a frame from the previous cycle would pass for this one's first.
        firstFrame.reset();
      }
      const std::string task = "task-" + std::to_string(cycle);
      const auto queued = Clock::now();
      // Beginning yields a handle, and joining that handle waits for the confirmation; both waits
      // count towards the confirmed time.
      auto waiting = await(main.io, stream->beginGeneration(task, format, std::nullopt, RealtimeContext("p"), false, false));
      await(main.io, waiting->join());
      toConfirmed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - queued).count());
      for (;;) {
        std::unique_lock guard(mutex);
        if (firstFrame) {
          // Uses the time noted in the listener, so the 1 ms polling does not inflate it. It
          // counts from the same start as the confirmation, not from the confirmation itself.
          toFirstFrame.push_back(std::chrono::duration<double, std::milli>(*firstFrame - queued).count());
          break;
        }
        guard.unlock();
        std::this_thread::sleep_for(1ms);
      }
      await(main.io, stream->stopGeneration(task));
      // The bot withdraws its video before the next start.
      while (!stream->snapshot().subscribedRemoteUserIDs.empty()) std::this_thread::sleep_for(1ms);
    }
  }
  // The camera thread uses rtc and the locals by reference, so it is joined before teardown
  // begins.
  filming = false;
  camera.join();
  await(main.io, stream->resetStream());
  await(main.io, room->leave());
  await(main.io, rtc->destroy());

  std::vector<double> trips;
  {
    std::lock_guard guard(mutex);
    trips = roundTrips;
  }
  // For example, a median round trip of 8 ms gives 4 ms one way and a target of 33.3 + 16 = 49.3
  // ms.
  const double oneWay = percentile(trips, 0.5) / 2;
  state.counters["confirmed_median_ms"] = percentile(toConfirmed, 0.5);
  state.counters["confirmed_p95_ms"] = percentile(toConfirmed, 0.95);
  state.counters["first_frame_median_ms"] = percentile(toFirstFrame, 0.5);
  state.counters["first_frame_p95_ms"] = percentile(toFirstFrame, 0.95);
  state.counters["frame_round_trip_median_ms"] = percentile(trips, 0.5);
  // One frame period plus four one-way frame latencies (half the round trip through the bot).
  state.counters["first_frame_target_ms"] = kFramePeriodMs + 4 * oneWay;
}
// One iteration already holds all the cycles, so the reported time covers stops and waits too; the
// latencies are in the counters.
BENCHMARK(BM_GenerationStartToConfirmationAndFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quva
