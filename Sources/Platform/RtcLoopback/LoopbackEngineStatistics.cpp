/*
 * Turns the counters gathered since the last report into quality ratings and per-second figures
 * for the delegate. A loop sleeps for a period and then reports under the engine state's mutex, so
 * counting and clearing must share that lock. Each joined channel's counters are summed, converted
 * and captured in one posted event, then set back to zero, which makes every report cover only its
 * own interval.
 */
#include "Platform/RtcLoopback/LoopbackEngineState.h"

#include <cmath>

namespace orvina::platform::rtc_loopback {
namespace {

int perSecond(std::uint64_t count, double seconds) { return int(std::lround(double(count) / seconds)); }

// Here `total` counts only what arrived, so 5 lost beside 95 received is a loss of 0.05, which
// misses the strict bound for good and rates poor. Delay alone never rates below poor: without
// loss, 100 ms gives good and 300 ms or more gives poor.
RtcNetworkQuality qualityOf(std::uint64_t lost, std::uint64_t total, std::int64_t delayMs) {
  const double loss = total + lost == 0 ? 0.0 : double(lost) / double(total + lost);
  if (loss == 0 && delayMs < 100) return RtcNetworkQuality::excellent;
  if (loss < 0.05 && delayMs < 300) return RtcNetworkQuality::good;
  if (loss < 0.15) return RtcNetworkQuality::poor;
  if (loss < 0.3) return RtcNetworkQuality::bad;
  return RtcNetworkQuality::veryBad;
}

}  // namespace

// Holds only a weak reference while asleep, so the loop does not keep the engine alive between
// reports.
asio::awaitable<void> EngineAccess::statisticsLoop(std::weak_ptr<LoopbackRtcEngine> weak, Sleeper& sleeper,
                                                   Clock::Duration period) {
  for (;;) {
    co_await sleeper.sleepFor(period);
    // Ends only by cancellation (destroy()), never on its own while its signal may still fire.
    if (const auto self = weak.lock()) report(*self);
  }
}

void EngineAccess::report(LoopbackRtcEngine& engine) {
  auto& state = *engine.state_;
  std::lock_guard guard(state.mutex);
  if (state.destroyed) return;
  const auto now = state.clock.now();
  auto seconds = std::chrono::duration<double>(now - state.lastReport).count();
  // No measurable time has passed: the configured period stands in, as the rates divide by this
  // value.
  if (seconds <= 0) seconds = std::chrono::duration<double>(state.options.statisticsPeriod).count();
  state.lastReport = now;
  for (auto& [id, channel] : state.channels) {
    if (!channel.joined) continue;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::int64_t delaySum = 0;
    std::uint64_t delayCount = 0;
    std::vector<RtcRemoteVideoStats> remotes;
    for (auto& [uid, remote] : channel.remotes) {
      received += remote.frames;
      lost += remote.lost;
      delaySum += remote.delaySumNs;
      delayCount += remote.delayCount;
      if (remote.video || remote.frames > 0) {
        const auto total = remote.frames + remote.lost;
        // Bits are cut to whole thousands before the rate is taken: 250,000 bytes over 2 s give
        // 1000. The loss percentage truncates too, so 1 lost of 200 shows as 0.
        remotes.push_back(
            {uid, remote.width, remote.height, perSecond(remote.frames, seconds), perSecond(remote.rendered, seconds),
             perSecond(remote.bytes * 8 / 1000, seconds), total == 0 ? 0 : int(remote.lost * 100 / total),
             remote.delayCount == 0 ? 0 : int(remote.delaySumNs / std::int64_t(remote.delayCount) / 1'000'000)});
      }
      remote.frames = remote.bytes = remote.rendered = remote.lost = remote.delayCount = 0;
      remote.delaySumNs = 0;
    }
    // Weighted by samples, not by remote: one sample of 100 ms and three of 20 ms average 40 ms.
    const auto delayMs = delayCount == 0 ? 0 : delaySum / std::int64_t(delayCount) / 1'000'000;
    const auto sentTotal = channel.sentFrames + channel.droppedFrames;
    const RtcLocalVideoStats local{perSecond(state.capturedFrames, seconds),
                                   perSecond(channel.sentFrames, seconds),
                                   perSecond(channel.sentFrames, seconds),
                                   perSecond(channel.sentBytes * 8 / 1000, seconds),
                                   channel.sentWidth,
                                   channel.sentHeight,
                                   sentTotal == 0 ? 0 : int(channel.droppedFrames * 100 / sentTotal),
                                   RtcQualityAdaptIndication::none};
    // A channel that stopped publishing during the interval still reports the frames it sent.
    const bool publishing = channel.publishesAnyVideo() || channel.sentFrames > 0;
    const auto source = channel.publishesVideo(true) ? RtcVideoSourceType::cameraPrimary : RtcVideoSourceType::custom;
    // The sending side is rated with a delay of 0, so by its drops alone.
    postChannelEvent(
        engine, channel,
        [tx = qualityOf(channel.droppedFrames, channel.sentFrames, 0), rx = qualityOf(lost, received, delayMs), local,
         publishing, source, remotes = std::move(remotes)](RtcEngineDelegate& delegate) {
          delegate.onNetworkQuality(0, tx, rx);
          if (publishing) delegate.onLocalVideoStats(local, source);
          for (const auto& stats : remotes) delegate.onRemoteVideoStats(stats);
        });
    channel.sentFrames = 0;
    channel.sentBytes = 0;
    channel.droppedFrames = 0;
  }
  // Cleared only after the loop, since every joined channel's local figures read this shared
  // count.
  state.capturedFrames = 0;
}

}  // namespace orvina::platform::rtc_loopback
