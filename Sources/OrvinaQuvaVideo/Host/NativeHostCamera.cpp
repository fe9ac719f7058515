// The camera and output commands of NativeHost: the camera list, the camera preview, the input
// delay, the camera mute and the output switches.

#include "OrvinaQuvaVideo/Host/NativeHost.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "Platform/Async/PostedJob.h"
#include "Platform/Async/Timeout.h"

#include <exception>
#include <functional>
#include <memory>

namespace orvina::video {
namespace {

// A command refused, with its reason in a few words for standard error (the host hears only
// kCommandFailure).
[[noreturn]] void refuse(const char* reason, NativeVideoError kind = NativeVideoError::invalidCommand) {
  throw NativeVideoFailure(kind, reason);
}

std::optional<std::string> previewIdOf(const json::Json& payload) { return json::stringMember(payload, "previewId"); }

std::optional<bool> boolMember(const json::Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// The delay values the line takes: an integer in range of int, anything else counts as missing.
std::optional<int> delayMember(const json::Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > std::uint64_t(INT32_MAX) ? std::optional<int>(INT32_MAX) : std::optional<int>(int(value));
  }
  const auto value = found->get<std::int64_t>();
  // Out of int range stays out of the line's range, which refuses it.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int(value);
}

// Runs `body` on the input queue and returns its value. Callers name the function they pass:
// g++ 12 destroys a capturing lambda that is a temporary of a co_await expression twice.
boost::asio::awaitable<json::Json> onQueue(const platform::IoContextStrand& queue, std::function<json::Json()> body) {
  auto result = std::make_shared<json::Json>();
  std::function<void()> job = [result, body = std::move(body)] { *result = body(); };
  co_await platform::runPostedJob(queue, std::move(job));
  co_return std::move(*result);
}

}  // namespace

json::Json NativeHost::cameras() const { return NativeCameraSource::list(cameras_); }

boost::asio::awaitable<json::Json> NativeHost::previewStart(const json::Json& payload) {
  const auto previewId = previewIdOf(payload);
  if (stoppingTask_.valid()) refuse("a stop is still under way");
  if (manager_) refuse("a session runs");
  if (source_) refuse("a preview already runs");
  if (!previewId) refuse("payload \"previewId\" is missing or not a string");
  const auto lease = ++revision_;
  std::shared_ptr<NativeCameraSource> source;
  std::exception_ptr failure;
  try {
    source = co_await makeSource(payload, 0, false);
    ensureLease(lease);
    source_ = source;
    previewID_ = previewId;
    co_await source->beginCapture();
    if (revision_ != lease || previewID_ != previewId) {
      refuse("a stop or another command ended the preview meanwhile", NativeVideoError::unavailable);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return json::Json{{"started", true}, {"previewId", *previewId}};
  if (revision_ == lease) {
    co_await stop();
  } else if (source) {
    co_await source->stop();
  }
  std::rethrow_exception(failure);
}

boost::asio::awaitable<json::Json> NativeHost::previewStop(const json::Json& payload) {
  const auto previewId = previewIdOf(payload);
  if (previewId && previewID_ != previewId) co_return json::Json{{"stopped", false}};
  if (!manager_) co_await stop();
  co_return json::Json{{"stopped", true}};
}

boost::asio::awaitable<json::Json> NativeHost::originalPreview(const json::Json& payload) {
  const auto previewId = previewIdOf(payload);
  if (previewId && previewID_ != previewId) refuse("payload \"previewId\" names another preview");
  if (!source_) co_return json::Json{{"image", ""}, {"capturedAtMs", nullptr}};
  const auto source = source_;
  std::function<json::Json()> preview = [source] { return source->state().previewOnQueue(); };
  co_return co_await onQueue(inputQueue_, std::move(preview));
}

boost::asio::awaitable<json::Json> NativeHost::inputDelay(const json::Json& payload) {
  const auto delayMs = delayMember(payload, "delayMs");
  if (!source_) refuse("no camera runs");
  if (!delayMs) refuse("payload \"delayMs\" is missing or not an integer");
  const bool adaptive = boolMember(payload, "adaptive").value_or(false);
  const auto source = source_;
  std::function<json::Json()> configure = [source, delay = *delayMs, adaptive] {
    source->state().delay().configureOnQueue(delay, adaptive);
    return source->state().delay().snapshotOnQueue();
  };
  co_return co_await onQueue(inputQueue_, std::move(configure));
}

boost::asio::awaitable<json::Json> NativeHost::inputDelayAdaptive(const json::Json& payload) {
  const auto sessionId = json::stringMember(payload, "videoSessionId");
  const auto generation = payload.find("generation");
  const auto delayMs = delayMember(payload, "delayMs");
  if (!source_) refuse("no camera runs");
  if (!sessionId) refuse("payload \"videoSessionId\" is missing or not a string");
  if (generation == payload.end() || !generation->is_number_integer()) {
    refuse("payload \"generation\" is missing or not an integer");
  }
  if (!delayMs) refuse("payload \"delayMs\" is missing or not an integer");
  if (*sessionId != sessionID_ || *generation != generation_) refuse("the payload names another session");
  const auto source = source_;
  std::function<json::Json()> configure = [source, delay = *delayMs] {
    return source->state().delay().configureAdaptiveOnQueue(delay);
  };
  auto snapshot = co_await onQueue(inputQueue_, std::move(configure));
  snapshot["applied"] = true;
  co_return snapshot;
}

boost::asio::awaitable<json::Json> NativeHost::cameraMute(const json::Json& payload) {
  const auto muted = boolMember(payload, "muted");
  if (!sourceStarted_ || !source_) refuse("no session's camera runs");
  if (!muted) refuse("payload \"muted\" is missing or not a boolean");
  mediaOutput_->setMuted(*muted);
  const auto source = source_;
  std::function<void()> job = [source, mute = *muted] { source->state().muteOnQueue(mute); };
  co_await platform::runPostedJob(inputQueue_, std::move(job));
  // The mute dropped every frame the channel had accepted but not begun to write; one being written
  // finishes first. Only then is the mute answered, so that after the answer descriptor 3 carries
  // nothing of the camera. A host that has stopped reading descriptor 3 gets the answer after
  // kMuteWriteLimit all the same, as the program's exit does not wait longer for such a write.
  if (*muted) {
    auto written = frames_.drain();
    co_await platform::withTimeout(sleeper_, kMuteWriteLimit, std::move(written));
  }
  co_return json::Json{{"cameraMuted", *muted}};
}

json::Json NativeHost::outputConfigure(const json::Json& payload) {
  mediaOutput_->configure(boolMember(payload, "systemCameraEnabled").value_or(false),
                          boolMember(payload, "bridgeFramesEnabled").value_or(true),
                          boolMember(payload, "diagnosticFramesEnabled").value_or(true));
  return json::Json{{"configured", true}};
}

}  // namespace orvina::video
