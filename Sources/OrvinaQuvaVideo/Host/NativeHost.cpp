#include "OrvinaQuvaVideo/Host/NativeHost.h"

#include "OrvinaQuvaVideo/Entry/BuildInfo.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <array>
#include <string_view>

namespace orvina::video {
namespace {

// Actions of the host protocol whose machinery this build does not contain yet: they fail.
constexpr std::array<std::string_view, 9> kUnavailableActions = {
    "cameras", "camera-preview-start", "preview-start", "start", "reference",
    "input-delay", "input-delay-adaptive", "camera-mute", "output-configure"};

[[noreturn]] void refuse(NativeVideoError kind = NativeVideoError::invalidCommand) { throw NativeVideoFailure(kind); }

// The "previewId" of a payload when it is a string.
std::optional<std::string> previewIdOf(const json::Json& payload) { return json::stringMember(payload, "previewId"); }

}  // namespace

NativeHost::NativeHost(platform::Executor mainThread, NativeControlOutput& output, NativeFrameOutput& frames)
    : mainThread_(std::move(mainThread)), output_(output), frames_(frames) {}

boost::asio::awaitable<void> NativeHost::handle(json::Json command) {
  if (!command.is_object()) co_return;
  const auto id = command.find("id");
  const auto action = command.find("action");
  if (id == command.end() || action == command.end() || !action->is_string()) co_return;
  const auto payloadMember = command.find("payload");
  const json::Json payload =
      payloadMember != command.end() && payloadMember->is_object() ? *payloadMember : json::Json::object();
  json::Json reply{{"id", *id}};
  try {
    reply["result"] = co_await execute(action->get<std::string>(), payload);
  } catch (...) {
    reply.erase("result");
    reply["error"] = kCommandFailure;
  }
  output_.send(reply);
}

boost::asio::awaitable<json::Json> NativeHost::execute(const std::string& action, const json::Json& payload) {
  if (action == "probe") co_return probe();
  if (action == "original-preview") co_return originalPreview(payload);
  if (action == "camera-preview-stop" || action == "preview-stop") co_return co_await previewStop(payload);
  if (action == "stop") {
    co_await stop();
    co_return json::Json{{"stopped", true}};
  }
  for (const auto unavailable : kUnavailableActions) {
    if (action == unavailable) refuse(NativeVideoError::unavailable);
  }
  refuse();
}

json::Json NativeHost::probe() const {
  return json::Json{{"version", quva::QuvaSDKInfo::version},
                    {"videoModel", quva::rawValue(quva::RealtimeModel::q2_1)},
                    {"native", true},
                    {"sdkCommit", sdkBuildCommit()},
                    {"externalFrames", true}};
}

json::Json NativeHost::originalPreview(const json::Json& payload) const {
  const auto previewId = previewIdOf(payload);
  if (previewId && previewID_ != previewId) refuse();
  // Without a camera source there is no raw frame to show.
  return json::Json{{"image", ""}, {"capturedAtMs", nullptr}};
}

boost::asio::awaitable<json::Json> NativeHost::previewStop(const json::Json& payload) {
  const auto previewId = previewIdOf(payload);
  if (previewId && previewID_ != previewId) co_return json::Json{{"stopped", false}};
  if (!hasManager_) co_await stop();
  co_return json::Json{{"stopped", true}};
}

boost::asio::awaitable<void> NativeHost::stop() {
  if (stoppingTask_.valid()) {
    co_await stoppingTask_.join();
    co_return;
  }
  ++revision_;
  ++referenceRevision_;
  sourceStarted_ = false;
  previewID_.reset();
  stoppingTask_ = platform::Task<void>::spawn(mainThread_, teardown());
  co_await stoppingTask_.join();
  stoppingTask_ = {};
}

boost::asio::awaitable<void> NativeHost::teardown() {
  // Ends the outputs of the stopped session's lease; frames already accepted are dropped.
  frames_.incrementRevision();
  co_return;
}

}  // namespace orvina::video
