/*
 * Lets orchestration code run against controllers that log calls, keep simple state and throw on
 * demand. The stream controller creates the room controller with the same log, so the order of
 * calls across both can be checked in a single list, yet each has its own set of failing names.
 * Beginning a generation makes a new one-shot confirmation and spawns a task that waits for it, so
 * the given executor must run before that task can end. No locks are taken, so calls, the
 * executor's work and the test's reads must not overlap.
 */
#pragma once

// A recording StreamGenerationControlling (with its RoomControlling) for the tests of orchestration: each
// call appends its name and main arguments to a shared call log; any call name can be told to fail
// with an RTC_ERROR; a generation's confirmation is a task that ends when the test settles it, and
// records when it is cancelled.

#include "Platform/Async/OneShot.h"
#include "Platform/Async/Task.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Stream/StreamGenerationControlling.h"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quva::testing {

using CallLog = std::shared_ptr<std::vector<std::string>>;

// What one generation call was given.
struct RecordedGeneration {
  // Both controllers fill these fields by position, so the order must match their push_back calls.
  // The two flags at the end are both bool, and swapping them would still compile.
  std::string taskID;
  RealtimeVideoFormat videoFormat;
  std::optional<RealtimeSize> targetSize;
  RealtimeContext context;
  bool faceRestoration = false;
  bool paddingContain = false;
};

class RecordingRoomController final : public RoomControlling {
 public:
  explicit RecordingRoomController(CallLog calls) : calls_(std::move(calls)) {}

  // A name excludes the part after the colon: "room.startGeneration" fails that call for every
  // task.
  std::set<std::string> failing;  // call names that throw RTC_ERROR "<name> failed"
  std::vector<RecordedGeneration> conditionChanges;
  std::vector<std::pair<std::string, std::vector<RealtimePoint>>> tracks;

  boost::asio::awaitable<void> join(RealtimeSessionConnection, EnsureActive) override { co_await record("room.join"); }
  boost::asio::awaitable<void> leave() override { co_await record("room.leave"); }
  boost::asio::awaitable<void> startGeneration(std::string taskID, RealtimeVideoFormat, std::optional<RealtimeSize>,
                                               RealtimeContext, bool, bool) override {
    co_await record("room.startGeneration:" + taskID);
  }
  boost::asio::awaitable<void> changeGenerationCondition(std::string taskID, RealtimeVideoFormat videoFormat,
                                                         std::optional<RealtimeSize> targetSize,
                                                         RealtimeContext context, bool faceRestoration,
                                                         bool paddingContain) override {
    // Awaited before the change is stored, so a call told to fail appears in the log but not in
    // `conditionChanges`. sendTracks() keeps the same order for `tracks`.
    co_await record("room.changeGenerationCondition:" + taskID, "room.changeGenerationCondition");
    conditionChanges.push_back({taskID, videoFormat, targetSize, context, faceRestoration, paddingContain});
  }
  boost::asio::awaitable<void> changeTargetSize(std::string taskID, RealtimeSize, EnsureActive) override {
    co_await record("room.changeTargetSize:" + taskID);
  }
  boost::asio::awaitable<void> stopGeneration(std::string taskID) override {
    co_await record("room.stopGeneration:" + taskID);
  }
  boost::asio::awaitable<void> sendTracks(std::string taskID, std::vector<RealtimePoint> points) override {
    co_await record("room.sendTracks:" + taskID, "room.sendTracks");
    tracks.emplace_back(std::move(taskID), std::move(points));
  }

 private:
  // Logs before it throws, so failed attempts are visible too. As an awaitable it does nothing
  // until it is awaited, and the error surfaces at that co_await.
  boost::asio::awaitable<void> record(std::string entry, std::string name = {}) {
    // Cuts at the first colon, so "room.leave:task-1" would give "room.leave"; an entry without a
    // colon is its own name.
    if (name.empty()) name = entry.substr(0, entry.find(':'));
    calls_->push_back(entry);
    if (failing.count(name)) throw QuvaError(QuvaErrorCode::rtcError, name + " failed");
    co_return;
  }

  CallLog calls_;
};

class RecordingStreamController final : public StreamGenerationControlling {
 public:
  RecordingStreamController(CallLog calls, orvina::platform::Executor executor)
      : calls_(calls), executor_(std::move(executor)), room_(std::make_shared<RecordingRoomController>(calls)) {}

  std::set<std::string> failing;  // call names that throw RTC_ERROR "<name> failed"
  // Set by beginGeneration() and cleared by stopGeneration() and resetStream(). It does not follow
  // the confirmation task, so it stays true after that task has ended or failed.
  bool generationTask = false;
  bool localAudioPublished = false;
  int remoteAudioVolume = 100;  // the percentage last stored
  std::vector<RecordedGeneration> generations;
  // Settles the confirmation of the last begun generation: a value confirms, an error fails it.
  std::shared_ptr<orvina::platform::OneShot<bool>> confirmation;
  // When set, each confirmation is already settled with this.
  std::optional<bool> confirmAtOnce = true;

  // The concrete type, for setting failures and reading records; roomController() gives the same
  // object through its interface.
  std::shared_ptr<RecordingRoomController> room() const { return room_; }
  // The encoder and the quality controller the orchestration reaches through this controller;
  // none until a test gives them.
  void useEncodingController(std::shared_ptr<EncodingControlling> encoding) { encoding_ = std::move(encoding); }
  void useQualityController(std::shared_ptr<QualityControlling> quality) { quality_ = std::move(quality); }

  const std::shared_ptr<RoomControlling>& roomController() const override { return roomRole_; }
  const std::shared_ptr<EncodingControlling>& encodingController() const override { return encoding_; }
  const std::shared_ptr<QualityControlling>& qualityController() const override { return quality_; }

  void setRemoteAudioVolume(double volume) override {
    record("stream.setRemoteAudioVolume");
    // Rounded because products such as 0.29 * 100 fall just below the whole number, and truncation
    // would give 28 instead of 29. The value is not clamped: 1.5 stores 150.
    remoteAudioVolume = int(std::lround(volume * 100));
  }
  void configureRoom(std::string_view roomID, std::optional<std::string_view>) override {
    record("stream.configureRoom:" + std::string(roomID));
  }
  void publishLocalStream(bool includeAudio) override {
    // The suffix is only for the log; the name to put in `failing` is "stream.publishLocalStream".
    // A failure leaves `localAudioPublished` as it was.
    record(std::string("stream.publishLocalStream:") + (includeAudio ? "audio" : "video"));
    localAudioPublished = includeAudio;
  }
  void activateRemoteAudio() override { record("stream.activateRemoteAudio"); }
  boost::asio::awaitable<void> resetStream() override {
    // Logged directly rather than through record(), so `failing` has no effect on a reset. A
    // pending confirmation is neither settled nor cancelled here.
    calls_->push_back("stream.resetStream");
    generationTask = false;
    co_return;
  }

  boost::asio::awaitable<WaitingTask> beginGeneration(std::string taskID, RealtimeVideoFormat videoFormat,
                                                      std::optional<RealtimeSize> targetSize, RealtimeContext context,
                                                      bool faceRestoration, bool paddingContain) override {
    // Throws before any state changes, so a failed begin leaves the earlier generation's flag,
    // records and confirmation in place.
    record("stream.beginGeneration:" + taskID);
    generations.push_back({taskID, videoFormat, targetSize, context, faceRestoration, paddingContain});
    generationTask = true;
    // Replaces the pointer, while an earlier task keeps waiting on its own one-shot. A test that
    // wants to settle that one later must have kept a copy.
    confirmation = std::make_shared<orvina::platform::OneShot<bool>>();
    // Tests whether a value is present, not whether it is true: true confirms, false leads to the
    // timeout error, and only nullopt leaves the task waiting.
    if (confirmAtOnce) confirmation->set(*confirmAtOnce);
    // confirm() is static and receives its own copies of the log, the one-shot and the id, so the
    // task does not use the controller itself.
    auto task = std::make_shared<orvina::platform::Task<void>>(
        orvina::platform::Task<void>::spawn(executor_, confirm(calls_, confirmation, taskID)));
    co_return task;
  }
  boost::asio::awaitable<void> stopGeneration(std::string taskID) override {
    calls_->push_back("stream.stopGeneration:" + taskID);
    // Cleared before the failure check, so even a stop that throws leaves no generation task.
    // Using record() above would throw first and keep the flag set.
    generationTask = false;
    if (failing.count("stream.stopGeneration")) throw QuvaError(QuvaErrorCode::rtcError, "stream.stopGeneration failed");
    co_return;
  }

  bool hasGenerationTask() const override { return generationTask; }
  bool isLocalAudioPublished() const override { return localAudioPublished; }
  int remoteAudioVolumePercentage() const override { return remoteAudioVolume; }

 private:
  // Ends with the confirmation; a cancelled wait is logged, then fails as cancelled.
  static boost::asio::awaitable<void> confirm(CallLog calls, std::shared_ptr<orvina::platform::OneShot<bool>> settled,
                                              std::string taskID) {
    try {
      const bool confirmed = co_await settled->wait();
      // Passes through the first handler below unchanged, as does a QuvaError set on the one-shot.
      // Without that handler a timeout would be logged as a cancellation.
      if (!confirmed) throw QuvaError(QuvaErrorCode::timeout, "confirmation of " + taskID + " timed out");
    } catch (const QuvaError&) {
      throw;
    } catch (...) {
      // Reached for whatever is not a QuvaError, which is treated as a cancelled wait.
      calls->push_back("stream.confirmationCancelled:" + taskID);
      throw QuvaError(QuvaErrorCode::cancelled, "Realtime generation start was cancelled");
    }
  }

  // The plain-function counterpart of the room's record(): it throws at once, so methods that are
  // not coroutines can use it too.
  void record(std::string entry) {
    const std::string name = entry.substr(0, entry.find(':'));
    calls_->push_back(entry);
    if (failing.count(name)) throw QuvaError(QuvaErrorCode::rtcError, name + " failed");
  }

  CallLog calls_;
  orvina::platform::Executor executor_;
  std::shared_ptr<RecordingRoomController> room_;
  // Must stay declared after `room_`, from which it is initialized. It is a member because
  // roomController() returns a reference, and converting `room_` there would refer to a temporary.
  std::shared_ptr<RoomControlling> roomRole_ = room_;
  std::shared_ptr<EncodingControlling> encoding_;
  std::shared_ptr<QualityControlling> quality_;
};

}  // namespace quva::testing
