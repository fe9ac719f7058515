#pragma once

// A recording RenderControlling for the tests of orchestration: each call appends its name to a
// shared call log; the first-frame wait can be held until the test settles it or told to fail.

#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Render/RenderControlling.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quva::testing {

class RecordingRenderController final : public RenderControlling {
 public:
  explicit RecordingRenderController(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

  std::set<std::string> failing;  // call names that throw a "RTC_ERROR"
  bool interactionEnabled = false;
  bool frameInterpolationEnabled = false;
  std::vector<std::optional<RemoteStream>> remoteStreams;
  // When set, the first-frame wait waits for it.
  std::shared_ptr<orvina::platform::OneShot<bool>> remoteFrameGate;

  boost::asio::awaitable<bool> isFrameInterpolationEnabled() override { co_return frameInterpolationEnabled; }
  void setRemoteStream(const std::optional<RemoteStream>& stream) override {
    calls_->push_back("render.setRemoteStream");
    remoteStreams.push_back(stream);
  }
  void setRemoteMediaFrameListener(RealtimeMediaFrameDispatcher::Listener) override {
    calls_->push_back("render.setRemoteMediaFrameListener");
  }
  void registerRemoteTrack(const std::shared_ptr<RealtimeVideoTrack>&, RealtimeSize,
                           TrajectoryBinding::Listener) override {
    record("render.registerRemoteTrack");
  }
  void setInteractionEnabled(bool enabled) override {
    calls_->push_back(enabled ? "render.interaction:on" : "render.interaction:off");
    interactionEnabled = enabled;
  }
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool enabled, std::optional<RealtimeSize>) override {
    record(enabled ? "render.setFrameInterpolationEnabled:on" : "render.setFrameInterpolationEnabled:off");
    frameInterpolationEnabled = enabled;
    co_return;
  }
  boost::asio::awaitable<void> waitUntilRemoteFrameReady() override {
    record("render.waitUntilRemoteFrameReady");
    if (remoteFrameGate) co_await remoteFrameGate->wait();
  }
  boost::asio::awaitable<void> resetRemoteTrack(std::shared_ptr<RealtimeVideoTrack>) override {
    record("render.resetRemoteTrack");
    co_return;
  }

 private:
  void record(std::string entry) {
    calls_->push_back(entry);
    if (failing.count(entry.substr(0, entry.find(':')))) {
      throw QuvaError(QuvaErrorCode::rtcError, entry.substr(0, entry.find(':')) + " failed");
    }
  }

  std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace quva::testing
