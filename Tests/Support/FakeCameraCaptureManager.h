/*
 * Replaces a real camera with one the test drives by hand. start(), switchCamera() and
 * updateFormat() first note their call as text, then throw if a failure was set for that
 * operation; start() and updateFormat() wait last, when a hold flag is up. A test sets devices,
 * failures and holds beforehand, awaits start(), fires the stored listeners itself, and frees held
 * calls with releaseStart() or releaseUpdate().
 */
#pragma once

// A scripted camera capture back-end for the camera controller's tests: records its calls, keeps the
// listeners that start() was given so a test can deliver frames, readiness and errors by hand, can
// hold start() until released, and makes any operation throw. Single test thread.

#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Foundation/Media/CameraDevices.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quva::testing {

class FakeCameraCaptureManager final : public CameraCaptureManaging {
 public:
  explicit FakeCameraCaptureManager(bool suppliesRTCVideo) : supplies_(suppliesRTCVideo) {}

  std::vector<CameraDevice> devices = {{"cam-front", "Front", true, CameraPosition::front},
                                       {"cam-usb", "USB", false, CameraPosition::unspecified}};
  std::vector<std::string> calls;
  std::map<std::string, QuvaError> failures;  // operation -> error, thrown once
  bool holdStart = false;

  FrameListener frameListener;
  ErrorListener errorListener;
  std::function<void()> nativeReadyListener;

  // Lets a held start() return (or fail with `error`).
  void releaseStart(std::optional<QuvaError> error = std::nullopt) {
    // The gate exists only once a held start() has reached its wait, so releasing earlier does
    // nothing and does not let a later start() through.
    if (!gate_) return;
    if (error) {
      gate_->fail(std::make_exception_ptr(*error));
    } else {
      gate_->set(true);
    }
  }

  bool suppliesRTCVideo() const override { return supplies_; }
  void setNativePreviewReadyListener(std::function<void()> listener) override {
    nativeReadyListener = std::move(listener);
  }
  std::vector<CameraDevice> listCameraDevices() override { return devices; }

  boost::asio::awaitable<void> start(VideoFormat videoFormat, int frameRate, std::string deviceID,
                                     FrameListener onFrame, ErrorListener onError) override {
    calls.push_back("start " + deviceID + " " + std::to_string(videoFormat.width) + "x" +
                    std::to_string(videoFormat.height) + "@" + std::to_string(frameRate));
    // The listeners are stored before the scripted failure is thrown, so they are still set after
    // a start() that failed.
    frameListener = std::move(onFrame);
    errorListener = std::move(onError);
    fail("start");
    if (holdStart) {
      gate_ = std::make_shared<orvina::platform::OneShot<bool>>();
      // The coroutine keeps its own reference, so a second held start() that replaces gate_ cannot
      // destroy the gate this one is waiting on.
      const auto gate = gate_;
      co_await gate->wait();
    }
  }
  boost::asio::awaitable<void> switchCamera(std::string deviceID) override {
    calls.push_back("switchCamera " + deviceID);
    fail("switchCamera");
    co_return;
  }
  boost::asio::awaitable<void> updateFormat(VideoFormat videoFormat, int frameRate) override {
    calls.push_back("updateFormat " + std::to_string(videoFormat.width) + "x" + std::to_string(videoFormat.height) +
                    "@" + std::to_string(frameRate));
    fail("updateFormat");
    if (holdUpdate) {
      updateGate_ = std::make_shared<orvina::platform::OneShot<bool>>();
      const auto gate = updateGate_;
      co_await gate->wait();
    }
  }
  boost::asio::awaitable<void> stop() override {
    // Drops the three listeners but leaves the gates alone: a start() or updateFormat() that is
    // held stays held until its release call.
    calls.push_back("stop");
    frameListener = nullptr;
    errorListener = nullptr;
    nativeReadyListener = nullptr;
    co_return;
  }

  bool holdUpdate = false;
  void releaseUpdate() {
    if (updateGate_) updateGate_->set(true);
  }

 private:
  void fail(const std::string& operation) {
    if (const auto found = failures.find(operation); found != failures.end()) {
      // Copied out before the erase, which destroys the map's value. With the entry gone, the next
      // call of the same operation succeeds.
      const QuvaError error = found->second;
      failures.erase(found);
      throw error;
    }
  }

  const bool supplies_;
  std::shared_ptr<orvina::platform::OneShot<bool>> gate_;
  std::shared_ptr<orvina::platform::OneShot<bool>> updateGate_;
};

}  // namespace quva::testing
