/*
 * Lets a test drive a host session without the real realtime and storage services, and look at
 * what the session asked for. FakeSessionSdk builds the clients, and hands out a new
 * FakeRealtimeManager per request but one shared FakeStorageManager; their public members are both
 * the script and the record. Generation starts and image uploads record their arguments first,
 * then wait at their gate, and only then fail or return, so a test can inspect a call still in
 * flight. Listeners are kept for the test to fire by hand. Operations that are not faked throw.
 */
#pragma once

// Recording fakes of what a host session makes of the SDK: a realtime manager, a storage manager and
// the factory that hands them to the host. Main thread only, like the host. An operation with a gate
// waits until the test opens it; a scripted error makes it fail.

#include "OrvinaQuvaVideo/Session/SessionSdk.h"
#include "Platform/Async/OneShot.h"
#include "QuvaSDK/Core/QuvaClient.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Media/External/RealtimeExternalFrameSink.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvina::testing {

using Gate = std::shared_ptr<platform::OneShot<bool>>;

// Each call makes a separate gate. Because a Gate is a shared pointer, the test and the waiting
// operation hold the same one-shot, and opening it through either copy releases the wait.
inline Gate closedGate() { return std::make_shared<platform::OneShot<bool>>(); }

// A null gate, the default everywhere here, does not wait at all. The gate is taken by reference,
// so the caller's Gate has to stay in place until the wait ends.
inline boost::asio::awaitable<void> pass(const Gate& gate) {
  if (gate) co_await gate->wait();
}

// Keeps the frames the camera source pushes, as the SDK's external frame sink would take them.
struct CountingFrameSink final : quva::RealtimeExternalFrameSink {
  // Counts video only; audio pushes are dropped without a trace.
  int frames = 0;
  quva::RealtimeVideoFormat videoFormat() const override { return {}; }
  // Constantly true, so a source that asks before pushing is never told to hold back.
  bool isRequestingFrames() const override { return true; }
  void pushVideo(const platform::PixelBuffer&, platform::MediaTime) override { ++frames; }
  void pushAudio(const platform::AudioSampleBuffer&) override {}
  void reportError(const std::exception&) override {}
};

// The using declarations keep the base class's other overloads of these three names visible; the
// overrides below would otherwise hide them from callers of this type.
class FakeRealtimeManager final : public quva::QuvaRealtimeManaging {
 public:
  using quva::QuvaRealtimeManaging::createExternalVideoStream;
  using quva::QuvaRealtimeManaging::createLocalCameraStream;
  using quva::QuvaRealtimeManaging::startGeneration;

  explicit FakeRealtimeManager(quva::RealtimeConfiguration options) : options_(options) {}

  // Every call by name, in order.
  std::vector<std::string> calls;
  StateListener stateListener;
  LaunchTimingListener timingListener;
  RemoteMediaFrameListener frameListener;
  DownlinkVideoStatisticsListener downlinkListener;
  // Null until an external stream is created. Shared ownership keeps the source alive as long as
  // this manager, even after the host lets go of it.
  std::shared_ptr<quva::RealtimeExternalVideoSource> source;
  // Exists from construction and is reused for every external stream, so its frame count runs on
  // across streams of the same manager.
  std::shared_ptr<CountingFrameSink> sink = std::make_shared<CountingFrameSink>();
  // Empty means the volume was never set, which a test can tell apart from a volume explicitly set
  // to 1.
  std::optional<float> volume;
  // The contexts of both generation starts, in order.
  std::vector<std::optional<quva::RealtimeContext>> contexts;
  // What currentState() and a newly set state listener are told. It reads as generating from the
  // start, whatever has been called, and assigning to it notifies nobody: a test that wants a
  // transition seen must also call stateListener.
  quva::RealtimeState state{quva::RealtimeConnectionState::generating, "upstream-7", "task-1", std::nullopt};
  Gate startGate;      // the first generation start waits for it
  Gate conditionGate;  // a change of condition waits for it
  // Applies to the start that takes a stream, not to a change of condition. It is not cleared
  // after use, so every later start on this manager fails too until the test resets it.
  std::optional<quva::QuvaError> startFailure;

  // The body of an awaitable runs only once it is awaited, so the "unexpected" entry and the
  // exception appear at the co_await, not at the call. The co_return here just gives the body its
  // type.
  boost::asio::awaitable<std::vector<quva::CameraDevice>> listCameraDevices() override { co_return unused<std::vector<quva::CameraDevice>>(); }
  const quva::RealtimeConfiguration& options() const override { return options_; }
  boost::asio::awaitable<quva::RealtimeState> currentState() override {
    calls.push_back("currentState");
    co_return state;
  }
  boost::asio::awaitable<std::optional<quva::RealtimeVideoFormat>> currentCameraVideoFormat() override { co_return unused<std::optional<quva::RealtimeVideoFormat>>(); }
  boost::asio::awaitable<std::optional<quva::RealtimeCameraPreset>> currentCameraPreset() override { co_return unused<std::optional<quva::RealtimeCameraPreset>>(); }
  // unused() throws before the co_return is reached, but the co_return must stay: it makes this a
  // coroutine, so that the error surfaces when awaited, as in the members that return a value.
  boost::asio::awaitable<void> updateCameraFormat(quva::RealtimeVideoFormat) override { unused<bool>(); co_return; }
  boost::asio::awaitable<void> updateCameraFormat(quva::RealtimeCameraPreset) override { unused<bool>(); co_return; }
  boost::asio::awaitable<std::optional<quva::RealtimeQualityLevel>> uplinkQualityLevel() override { co_return unused<std::optional<quva::RealtimeQualityLevel>>(); }
  boost::asio::awaitable<std::optional<quva::RealtimeQualityLevel>> downlinkQualityLevel() override { co_return unused<std::optional<quva::RealtimeQualityLevel>>(); }
  boost::asio::awaitable<void> setUplinkQualityLevel(quva::RealtimeQualityLevel) override { unused<bool>(); co_return; }
  boost::asio::awaitable<void> setDownlinkQualityLevel(quva::RealtimeQualityLevel) override { unused<bool>(); co_return; }
  boost::asio::awaitable<bool> isFrameInterpolationEnabled() override { co_return unused<bool>(); }
  // Answers 1 while no volume has been set, and leaves no entry in calls.
  boost::asio::awaitable<float> remoteAudioVolume() override { co_return volume.value_or(1); }
  boost::asio::awaitable<void> setStateListener(StateListener listener) override {
    calls.push_back("setStateListener");
    stateListener = std::move(listener);
    // A new listener hears the current state at once, inside this call, so the host must be ready
    // for the callback before its await returns. An empty listener just clears the old one.
    if (stateListener) stateListener(state);
    co_return;
  }
  boost::asio::awaitable<void> setLaunchTimingListener(LaunchTimingListener listener) override {
    calls.push_back("setLaunchTimingListener");
    timingListener = std::move(listener);
    co_return;
  }
  boost::asio::awaitable<void> setRemoteMediaFrameListener(RemoteMediaFrameListener listener) override {
    calls.push_back("setRemoteMediaFrameListener");
    frameListener = std::move(listener);
    co_return;
  }
  boost::asio::awaitable<void> setUplinkVideoStatisticsListener(UplinkVideoStatisticsListener) override { unused<bool>(); co_return; }
  boost::asio::awaitable<void> setDownlinkVideoStatisticsListener(DownlinkVideoStatisticsListener listener) override {
    calls.push_back("setDownlinkVideoStatisticsListener");
    downlinkListener = std::move(listener);
    co_return;
  }
  boost::asio::awaitable<void> setNetworkQualityListener(NetworkQualityListener) override { unused<bool>(); co_return; }
  boost::asio::awaitable<void> setPerformanceAlarmListener(PerformanceAlarmListener) override { unused<bool>(); co_return; }
  boost::asio::awaitable<void> setRemoteAudioVolume(float value) override {
    calls.push_back("setRemoteAudioVolume");
    volume = value;
    co_return;
  }
  boost::asio::awaitable<void> setFrameInterpolationEnabled(bool) override { unused<bool>(); co_return; }
  boost::asio::awaitable<quva::RealtimeMediaStream> createLocalCameraStream(quva::RealtimeVideoFormat, std::optional<std::string>, bool, bool) override {
    co_return unused<quva::RealtimeMediaStream>();
  }
  boost::asio::awaitable<void> stopLocalCameraStream() override { unused<bool>(); co_return; }
  // Starts the source with a sink of its own, as the SDK does.
  boost::asio::awaitable<quva::RealtimeMediaStream> createExternalVideoStream(
      std::shared_ptr<quva::RealtimeExternalVideoSource> made, std::optional<quva::RealtimeVideoFormat>) override {
    calls.push_back("createExternalVideoStream");
    // Stored before start() runs, so a test can reach the source even if starting it suspends or
    // throws. The requested format is ignored.
    source = made;
    co_await made->start(sink);
    co_return quva::RealtimeMediaStream{"local-1", std::make_shared<quva::RealtimeVideoTrack>("track-1")};
  }
  boost::asio::awaitable<void> stopExternalVideoStream() override { unused<bool>(); co_return; }
  boost::asio::awaitable<quva::RealtimeMediaStream> switchCamera(std::string) override { co_return unused<quva::RealtimeMediaStream>(); }
  boost::asio::awaitable<quva::RealtimeMediaStream> connect(quva::RealtimeMediaStream) override { co_return unused<quva::RealtimeMediaStream>(); }
  boost::asio::awaitable<void> disconnect() override { unused<bool>(); co_return; }
  boost::asio::awaitable<void> disconnect(quva::RealtimeReason) override { unused<bool>(); co_return; }
  // Only records the call. The listeners and the source stay in place, so a test can still fire a
  // late callback after the close.
  boost::asio::awaitable<void> close() override {
    calls.push_back("close");
    co_return;
  }
  boost::asio::awaitable<void> startGeneration(std::optional<quva::RealtimeContext> context, bool faceRestoration) override {
    calls.push_back(faceRestoration ? "changeCondition+face" : "changeCondition");
    // An absent context is stored too, which keeps one entry per generation start: after a start
    // and one change of condition, contexts[0] belongs to the start and contexts[1] to the change.
    contexts.push_back(std::move(context));
    co_await pass(conditionGate);
    co_return;
  }
  boost::asio::awaitable<quva::RealtimeMediaStream> startGeneration(quva::RealtimeMediaStream, std::optional<quva::RealtimeContext> context,
                                                                    bool faceRestoration) override {
    calls.push_back(faceRestoration ? "startGeneration+face" : "startGeneration");
    contexts.push_back(std::move(context));
    co_await pass(startGate);
    // Read after the gate, so a test may decide on the failure while the start is still waiting.
    if (startFailure) throw *startFailure;
    co_return quva::RealtimeMediaStream{"remote-1", std::make_shared<quva::RealtimeVideoTrack>("remote-track")};
  }

 private:
  // A member the host never calls: reaching it is a test failure.
  template <class T>
  T unused() {
    // Recorded before the throw, so the test can still find the entry in calls if the host catches
    // the exception.
    calls.push_back("unexpected");
    throw quva::QuvaError(quva::QuvaErrorCode::internalError, "not faked");
  }

  quva::RealtimeConfiguration options_;
};

class FakeStorageManager final : public quva::QuvaStorageManaging {
 public:
  struct Upload {
    std::string data;
    std::string fileName;
    std::string contentType;
  };
  std::vector<Upload> uploads;
  // Returned by every successful upload. It is read after the gate, so a change made while an
  // upload waits still takes effect.
  std::string url = "https://bucket.example.test/reference/1.png";
  Gate gate;  // uploads wait for it
  std::optional<quva::QuvaError> failure;

  boost::asio::awaitable<quva::QuvaUploadedFile> uploadImage(std::string data, std::string fileName, std::string contentType,
                                                             quva::QuvaProgressHandler) override {
    // Recorded before the wait, so the uploaded bytes and names can be checked while the upload is
    // held.
    uploads.push_back({std::move(data), std::move(fileName), std::move(contentType)});
    // The local copy keeps this upload's gate alive and unchanged while it waits, so a test can
    // assign a new gate for the next upload without disturbing this one.
    const auto waited = gate;
    co_await pass(waited);
    if (failure) throw *failure;
    co_return quva::QuvaUploadedFile{url, "reference/1.png", std::nullopt};
  }
  // Not a coroutine, unlike the unused members of FakeRealtimeManager: the exception leaves at the
  // call itself, before there is anything to await. Nothing is recorded.
  boost::asio::awaitable<quva::QuvaUploadedFile> uploadImage(std::filesystem::path, std::optional<std::string>, quva::QuvaProgressHandler) override { throw unused(); }
  boost::asio::awaitable<quva::QuvaUploadedFile> uploadImageWithSafetyCheck(std::string, std::string, std::string, quva::QuvaProgressHandler) override { throw unused(); }
  boost::asio::awaitable<quva::QuvaUploadedFile> uploadImageWithSafetyCheck(std::filesystem::path, std::optional<std::string>, quva::QuvaProgressHandler) override { throw unused(); }
  boost::asio::awaitable<quva::QuvaUploadedFile> uploadVideo(std::string, std::string, std::string, quva::QuvaProgressHandler) override { throw unused(); }
  boost::asio::awaitable<quva::QuvaUploadedFile> uploadVideo(std::filesystem::path, std::optional<std::string>, quva::QuvaProgressHandler) override { throw unused(); }
  boost::asio::awaitable<quva::QuvaDownloadedFile> downloadImage(std::string, std::filesystem::path, quva::QuvaProgressHandler) override { throw unused(); }
  boost::asio::awaitable<quva::QuvaDownloadedFile> downloadVideo(std::string, std::filesystem::path, quva::QuvaProgressHandler) override { throw unused(); }

 private:
  // Returns the error instead of throwing it, so each caller's own throw ends its body and no
  // return value is needed.
  static quva::QuvaError unused() { return quva::QuvaError(quva::QuvaErrorCode::internalError, "not faked"); }
};

// Real clients (the key is trimmed and checked by the SDK's own configuration) with the fakes above.
class FakeSessionSdk final : public video::SessionSdk {
 public:
  explicit FakeSessionSdk(quva::QuvaRuntime runtime) : runtime_(std::move(runtime)) {}

  std::vector<std::string> keys;  // the trimmed key of every client made
  // One entry per realtime manager made, in order; with manager holding just the newest, this is
  // where earlier configurations can still be read.
  std::vector<quva::RealtimeConfiguration> options;
  std::shared_ptr<FakeRealtimeManager> manager;  // the last one made
  // Made up front and shared by all clients, so a test can script its gate or failure before the
  // session starts, and uploads from successive sessions gather in one list.
  std::shared_ptr<FakeStorageManager> storage = std::make_shared<FakeStorageManager>();
  // Needed because the same storage object is handed out each time, so the pointer cannot show how
  // often it was requested.
  int storageManagersMade = 0;
  // Given to every manager made from now on.
  Gate startGate;
  std::optional<quva::QuvaError> startFailure;

  std::shared_ptr<quva::QuvaClient> makeClient(std::string_view apiKey) override {
    auto client = std::make_shared<quva::QuvaClient>(
        quva::QuvaConfiguration(apiKey, quva::QuvaEnvironment::china, quva::QuvaLoggerOption{}), runtime_, nullptr,
        quva::QuvaRealtimeFactory::Platform{});  // the fake makes its own managers
    // Read back from the client rather than taken from the argument, so it is the key as the
    // configuration keeps it. A key that makes construction throw is not recorded.
    keys.push_back(client->configuration().apiKey());
    return client;
  }
  std::shared_ptr<quva::QuvaRealtimeManaging> makeRealtimeManager(quva::QuvaClient&,
                                                                  const quva::RealtimeConfiguration& made) override {
    options.push_back(made);
    manager = std::make_shared<FakeRealtimeManager>(made);
    // Copied at creation: changing startGate or startFailure on the factory later does not reach a
    // manager already made, which has to be changed directly. Opening a gate does release every
    // manager that was given it.
    manager->startGate = startGate;
    manager->startFailure = startFailure;
    return manager;
  }
  std::shared_ptr<quva::QuvaStorageManaging> makeStorageManager(const quva::QuvaClient& client) override {
    // Comes before the count, so if validation throws, storageManagersMade stays as it was and the
    // host gets no manager.
    client.configuration().validate();  // what the client's own createStorageManager() checks first
    ++storageManagersMade;
    return storage;
  }

 private:
  quva::QuvaRuntime runtime_;
};

}  // namespace orvina::testing
