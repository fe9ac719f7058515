// End-to-end cost of the loopback RTC network: one engine sends 1728x972 NV12 at 24 fps through an
// in-process hub to another engine, whose video observer takes every frame. Reports the latency from
// push to observer (median and 99th percentile), the CPU time of the whole process per frame (both
// engines and the hub) and the frames lost. Each arrival is matched to its push by the frame's time
// stamp, which the receiver gets as its render time: a dropped frame must not shift the pairs.

#include "Platform/RtcLoopback/LoopbackRoomHub.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/RtcLoopback/RoomToken.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace orvina::platform::rtc_loopback {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kAppId = "bench-app";
constexpr const char* kSecret = "bench-secret";
constexpr const char* kChannel = "bench-room";
constexpr std::int32_t kWidth = 1728;
constexpr std::int32_t kHeight = 972;
constexpr int kFrameRate = 24;

// One frame at the receiver: when it came and the render time (milliseconds) it carried.
struct Arrival {
  Steady::time_point at;
  std::int64_t renderTimeMs = 0;
};

// Counts joins and takes every frame's arrival. Thread-safe: the engines call it on their threads.
class Receiver final : public RtcEngineDelegate, public RtcVideoFrameDelegate {
 public:
  void onJoinChannelSuccess(const std::string&, RtcUid, int) override { bump(joins_); }
  void onUserJoined(RtcUid, int) override { bump(peers_); }
  bool onRenderVideoFrame(const RtcOutputVideoFrame& frame, RtcUid, const std::string&) override {
    const auto now = Steady::now();
    std::lock_guard guard(mutex_);
    if (frame.pixelBuffer && frame.pixelBuffer->width() == kWidth) arrivals_.push_back({now, frame.renderTimeMs});
    changed_.notify_all();
    return true;
  }
  RtcVideoFormatPreference videoFormatPreference() const override {
    return RtcVideoFormatPreference::cvPixelNv12;
  }
  RtcVideoFramePosition observedFramePosition() const override { return RtcVideoFramePosition::preRenderer; }
  RtcVideoFrameProcessMode videoFrameProcessMode() const override {
    return RtcVideoFrameProcessMode::readOnly;
  }
  bool rotationApplied() const override { return true; }
  bool mirrorApplied() const override { return false; }

  bool waitFor(const int& counter, int value) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return counter >= value; });
  }
  bool waitForFrames(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard guard(mutex_);
    return arrivals_;
  }
  const int& joins() const { return joins_; }
  const int& peers() const { return peers_; }

 private:
  void bump(int& counter) {
    std::lock_guard guard(mutex_);
    ++counter;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int joins_ = 0;
  int peers_ = 0;
  std::vector<Arrival> arrivals_;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LoopbackNv12At24Fps(benchmark::State& state) {
  LoopbackRoomHub hub({kAppId, kSecret, 0, nullptr, nullptr});
  LoopbackRtcEngine::Options options;
  options.hubAddress = hub.address();
  const auto expiry = std::chrono::system_clock::now() + 1h;

  auto sender = std::make_shared<Receiver>();
  auto receiver = std::make_shared<Receiver>();
  auto sending = LoopbackRtcEngine::create({kAppId}, options, sender);
  auto receiving = LoopbackRtcEngine::create({kAppId}, options, receiver);
  receiving->setVideoFrameDelegate(receiver);
  RtcChannelMediaOptions publish;
  publish.publishCustomVideoTrack = true;
  sending->setExternalVideoSource(true, false, RtcExternalVideoSourceKind::videoFrame);
  sending->setVideoEncoderConfiguration({double(kWidth), double(kHeight), kFrameRate, 4000, 1000});
  sending->joinChannelEx(mintRoomToken(kSecret, {kAppId, kChannel, "sender", expiry}), kChannel, "sender", sender,
                         publish);
  receiving->joinChannelEx(mintRoomToken(kSecret, {kAppId, kChannel, "receiver", expiry}), kChannel, "receiver",
                           receiver, {});
  if (!receiver->waitFor(receiver->peers(), 1) || !sender->waitFor(sender->joins(), 1)) {
    state.SkipWithError("the engines did not meet in the hub");
    return;
  }

  std::vector<std::uint8_t> pixels(std::size_t(kWidth) * kHeight * 3 / 2);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(16 + i % 200);
  const ByteBuffer buffer(std::move(pixels));
  // Push times by the frame's time stamp in milliseconds, as the receiver's render time reads it.
  std::map<std::int64_t, Steady::time_point> pushes;
  const auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / kFrameRate));
  const auto cpuStart = cpuSeconds();
  auto next = Steady::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);  // the source's own pace, not a measurement
    next += period;
    RtcExternalVideoFrame frame;
    frame.stride = kWidth;
    frame.height = kHeight;
    frame.buffer = buffer;
    const auto now = Steady::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    frame.time = MediaTime(micros, 1'000'000);
    pushes.emplace(micros / 1000, now);
    sending->pushExternalVideoFrame(frame, 0);
  }
  receiver->waitForFrames(pushes.size(), 2s);
  const auto cpu = cpuSeconds() - cpuStart;
  const auto arrivals = receiver->arrivals();

  std::vector<double> latencies;
  for (const auto& arrival : arrivals) {
    const auto pushed = pushes.find(arrival.renderTimeMs);
    if (pushed == pushes.end()) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(arrival.at - pushed->second).count());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, std::size_t(p * double(latencies.size())))];
  };
  state.counters["latency_median_ms"] = percentile(0.5);
  state.counters["latency_p99_ms"] = percentile(0.99);
  state.counters["cpu_ms_per_frame"] = pushes.empty() ? 0.0 : cpu * 1000 / double(pushes.size());
  state.counters["frames_lost"] = double(pushes.size() - latencies.size());
  state.counters["hub_dropped"] = double(hub.droppedMediaPackets());
  sending->destroy();
  receiving->destroy();
}
BENCHMARK(LoopbackNv12At24Fps)->Iterations(240)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvina::platform::rtc_loopback
