/*
 * Collects the stamps of one generation start and turns them into snapshots for the listener and
 * into a text report. begin() clears the state and opens a measurement. The stage calls then fill
 * in stamps under the lock of a shared Core until finish() or finishFailure() closes it, and
 * stamps that come later are ignored until the next begin(). Publishing computes the snapshot
 * under that lock and posts it to the main executor, where its revision and listener id decide
 * whether it is still wanted. Two tables of member pointers drive the reports: one pairs the start
 * and end of each stage, the other finds where a failed start stopped.
 */
#include "QuvaSDK/Service/Realtime/RealtimeTiming.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Service/ServiceLogTitles.h"

#include <boost/asio/post.hpp>

#include <array>
#include <cstdio>
#include <mutex>

namespace quva {

namespace {

using Stamp = std::optional<std::uint64_t>;
using Field = Stamp RealtimeTiming::State::*;


struct Stage {
  Field start;
  Field end;
  LogLabel label;
};

// Rows are in report order, and the last one gets the closing branch. The first-frame stage starts
// at the signal, so time between the first frame and finish() shows only in the total.
constexpr std::array<Stage, 4> kStages = {{
    {&RealtimeTiming::State::sessionStartedAt, &RealtimeTiming::State::sessionFinishedAt,
     {"创建会话：", "Session Creation: "}},
    {&RealtimeTiming::State::roomJoinStartedAt, &RealtimeTiming::State::roomJoinFinishedAt,
     {"RTC 进房：", "RTC Room Join: "}},
    {&RealtimeTiming::State::publicationStartedAt, &RealtimeTiming::State::publicationFinishedAt,
     {"发布本地流：", "Local Stream Publication: "}},
    {&RealtimeTiming::State::signalStartedAt, &RealtimeTiming::State::firstFrameAt,
     {"首帧到达：", "First Frame Arrival: "}},
}};

// The first stamp present decides where a start stopped.
struct PendingStage {
  Field stamp;
  LogLabel name;
};
// Ordered from the latest step back to the earliest, because the first match wins. With the
// session finished and the room join started, the join row matches before both session rows; in
// the opposite order every such failure would read as creating the session.
constexpr std::array<PendingStage, 8> kPendingStages = {{
    {&RealtimeTiming::State::firstFrameAt, {"首帧已就绪，正在完成启动", "First Frame Ready, Completing Startup"}},
    {&RealtimeTiming::State::signalStartedAt, {"等待首帧到达", "Waiting for First Frame"}},
    {&RealtimeTiming::State::publicationFinishedAt, {"准备生成", "Preparing Generation"}},
    {&RealtimeTiming::State::publicationStartedAt, {"发布本地流", "Publishing Local Stream"}},
    {&RealtimeTiming::State::roomJoinFinishedAt, {"准备发布本地流", "Preparing Local Stream Publication"}},
    {&RealtimeTiming::State::roomJoinStartedAt, {"RTC 进房", "Joining RTC Room"}},
    {&RealtimeTiming::State::sessionFinishedAt, {"RTC 连接准备", "RTC Connection Setup"}},
    {&RealtimeTiming::State::sessionStartedAt, {"创建会话", "Creating Session"}},
}};
// Used when a start fails after begin() but before any stage stamp is set.
constexpr LogLabel kLocalPreparation{"调用与本地准备", "Invocation and Local Preparation"};

// The stamps are unsigned, so a reversed pair would wrap to a huge number; it gives no span
// instead. Equal stamps give 0.0, and 1,500,000 ns gives 1.5.
std::optional<double> spanMs(Stamp from, Stamp to) {
  if (!from || !to || *to < *from) return std::nullopt;
  return double(*to - *from) / 1'000'000.0;
}

// A dash keeps a stage without a measurable span apart from one that took 0.0 ms.
std::string spanText(Stamp from, Stamp to) {
  const auto span = spanMs(from, to);
  if (!span) return "—";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms", *span);
  return text;
}

std::string stageDetails(const RealtimeTiming::State& state, Stamp failureAt, std::string_view prefix) {
  std::string text;
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    const auto& stage = kStages[i];
    const Stamp start = state.*stage.start;
    // A stage still open at a failure is measured up to the failure: started at 2,000,000 ns and
    // failed at 5,000,000 ns, it shows 3.0 ms. A stage that never started has no start stamp and
    // still shows a dash.
    const Stamp end = state.*stage.end ? state.*stage.end : failureAt;
    text += '\n';
    text += prefix;
    text += i + 1 < kStages.size() ? "├─ " : "└─ ";
    text += stage.label.current();
    text += spanText(start, end);
  }
  return text;
}

std::string_view pendingStage(const RealtimeTiming::State& state) {
  for (const auto& rule : kPendingStages) {
    if (state.*rule.stamp) return rule.name.current();
  }
  return kLocalPreparation.current();
}

const QuvaLogger& logger() {
  static const QuvaLogger instance("Realtime");
  return instance;
}

}  // namespace

// Held by shared_ptr so that a posted delivery can refer to it weakly and find out whether the
// recorder is gone.
struct RealtimeTiming::Core {
  Core(orvina::platform::Executor executor, Now clock) : mainExecutor(std::move(executor)), now(std::move(clock)) {}

  const orvina::platform::Executor mainExecutor;
  const Now now;

  std::mutex lock;
  State state;
  bool isMeasuring = false;
  Listener listener;
  // Moves on with every setListener call, which makes deliveries for the previous listener
  // recognisable.
  std::uint64_t listenerID = 0;
  // Neither revision is reset by begin(), so a late snapshot of an earlier measurement cannot pass
  // for a newer one.
  std::uint64_t revision = 0;
  std::uint64_t deliveredRevision = 0;

  // Lock held.
  void publishLocked(const std::shared_ptr<Core>& self) {
    if (!listener) return;
    const std::uint64_t published = ++revision;
    // The snapshot and the listener are copied now, under the lock, so later stamps cannot change
    // what this revision reports.
    auto deliver = [weak = std::weak_ptr<Core>(self), timing = snapshot(state), target = listener, id = listenerID,
                    published] {
      const auto core = weak.lock();
      if (!core) return;
      {
        std::lock_guard guard(core->lock);
        // If revisions 4 and 5 are queued and 5 runs first, deliveredRevision becomes 5 and 4 is
        // dropped here.
        if (core->listenerID != id || core->deliveredRevision >= published) return;
        core->deliveredRevision = published;
      }
      // The guard's scope has ended, so the listener may call back into the recorder without
      // deadlocking on the non-recursive mutex.
      target(timing);
    };
    // post never runs the handler inside this call. Running it inline would lock the mutex a
    // second time, as the caller still holds it.
    boost::asio::post(mainExecutor, std::move(deliver));
  }

  // Sets a stamp while measuring, publishing when asked.
  void stamp(const std::shared_ptr<Core>& self, Field field, bool publish) {
    std::lock_guard guard(lock);
    if (!isMeasuring) return;
    // The clock is read with the lock held, so it must not call back into this recorder.
    state.*field = now();
    if (publish) publishLocked(self);
  }
};

RealtimeTiming::RealtimeTiming(orvina::platform::Executor mainExecutor, Now now)
    : core_(std::make_shared<Core>(std::move(mainExecutor), now ? std::move(now) : uptimeNanoseconds())) {}

RealtimeTiming::~RealtimeTiming() = default;

// The clock is captured by reference and must outlive the returned function.
RealtimeTiming::Now RealtimeTiming::uptimeNanoseconds(const orvina::platform::Clock& clock) {
  return [&clock] {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
  };
}

void RealtimeTiming::begin() {
  std::lock_guard guard(core_->lock);
  // Drops the previous task, stamps and failure too, so the snapshot published below has no
  // durations and clears what the listener showed before.
  core_->state = State{};
  core_->state.startedAt = core_->now();
  core_->isMeasuring = true;
  core_->publishLocked(core_);
}

// Start stamps are not published, since a start completes no duration; the matching finish
// publishes the pair.
void RealtimeTiming::beginSession() { core_->stamp(core_, &State::sessionStartedAt, false); }
void RealtimeTiming::finishSession() { core_->stamp(core_, &State::sessionFinishedAt, true); }
void RealtimeTiming::beginRoomJoin() { core_->stamp(core_, &State::roomJoinStartedAt, false); }
void RealtimeTiming::finishRoomJoin() { core_->stamp(core_, &State::roomJoinFinishedAt, true); }
void RealtimeTiming::beginPublication() { core_->stamp(core_, &State::publicationStartedAt, false); }
void RealtimeTiming::finishPublication() { core_->stamp(core_, &State::publicationFinishedAt, true); }

void RealtimeTiming::beginSignal(std::string taskID) {
  std::lock_guard guard(core_->lock);
  if (!core_->isMeasuring) return;
  core_->state.taskID = std::move(taskID);
  core_->state.signalStartedAt = core_->now();
  // A second signal within the same measurement waits for its own first frame instead of keeping
  // the earlier task's.
  core_->state.firstFrameAt.reset();
}

void RealtimeTiming::finishFirstFrame(std::string_view taskID) {
  std::lock_guard guard(core_->lock);
  auto& state = core_->state;
  // Before beginSignal the task is absent and equals no id, so an early frame is ignored. Later
  // frames of the same task keep the first stamp.
  if (!core_->isMeasuring || state.taskID != taskID || state.firstFrameAt) return;
  state.firstFrameAt = core_->now();
  core_->publishLocked(core_);
}

std::optional<RealtimeTiming::State> RealtimeTiming::finish(std::string_view taskID) {
  std::lock_guard guard(core_->lock);
  auto& state = core_->state;
  if (!core_->isMeasuring || state.taskID != taskID || !state.startedAt || !state.firstFrameAt) return std::nullopt;
  // Set before publishing, because the total duration of the snapshot ends at this stamp.
  state.readyAt = core_->now();
  core_->isMeasuring = false;
  core_->publishLocked(core_);
  return state;
}

void RealtimeTiming::finishFailure(const std::exception_ptr& error) {
  if (QuvaError::from(error).code() == QuvaErrorCode::cancelled) return;
  // The copy lets the report be formatted and written after the lock is released.
  std::optional<State> copy;
  {
    std::lock_guard guard(core_->lock);
    if (core_->isMeasuring && core_->state.startedAt) {
      core_->state.failureAt = core_->now();
      core_->isMeasuring = false;
      core_->publishLocked(core_);
      copy = core_->state;
    }
  }
  if (copy) {
    logger().write(QuvaLogger::Level::info, [&] { return formatFailure(*copy, error); }, QuvaLoggerOption::performance);
  }
}

void RealtimeTiming::setListener(Listener listener) {
  std::lock_guard guard(core_->lock);
  core_->listener = std::move(listener);
  // Moved on before publishing, so the new listener's first snapshot carries the new id while
  // those already queued no longer match.
  ++core_->listenerID;
  core_->publishLocked(core_);
}

RealtimeLaunchTiming RealtimeTiming::snapshot(const State& state) {
  if (!state.startedAt) return {};
  return {spanMs(state.sessionStartedAt, state.sessionFinishedAt), spanMs(state.roomJoinStartedAt, state.roomJoinFinishedAt),
          spanMs(state.publicationStartedAt, state.publicationFinishedAt),
          spanMs(state.signalStartedAt, state.firstFrameAt), spanMs(state.startedAt, state.readyAt)};
}

std::string RealtimeTiming::format(const State& state) {
  if (!state.startedAt || !state.firstFrameAt || !state.readyAt) return std::string(service_log::kStartupTimingUnavailable);
  std::string text(service_log::kStartupTiming);
  text += "\n└─ ";
  text += service_log::kTotalDuration.current();
  text += spanText(state.startedAt, state.readyAt);
  // Indented with spaces because the total is the last branch. No failure stamp is passed, so a
  // stage without an end shows a dash.
  text += stageDetails(state, std::nullopt, "   ");
  return text;
}

std::string RealtimeTiming::formatFailure(const State& state, const std::exception_ptr& error) {
  if (!state.startedAt || !state.failureAt) return std::string(service_log::kStartupFailureTimingUnavailable);
  std::string text(service_log::kIncompleteStartupTiming);
  text += "\n├─ ";
  text += service_log::kElapsedTime.current();
  text += spanText(state.startedAt, state.failureAt);
  // The prefix carries the vertical line on past the stages, since two more branches follow them.
  text += stageDetails(state, state.failureAt, "│  ");
  text += "\n├─ ";
  text += service_log::kCurrentStage.current();
  text += pendingStage(state);
  text += "\n└─ ";
  text += service_log::kFailureReason.current();
  text += localizedDescription(error);
  return text;
}

}  // namespace quva
