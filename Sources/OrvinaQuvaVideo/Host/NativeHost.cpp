/*
 * Takes the host's commands, runs each through the action table and queues its reply. handle()
 * checks the shape, remembers an API key found in the payload and awaits execute(), which returns
 * the result or throws. A throw is logged with its reason, while the host gets a fixed error. The
 * ids let the host match replies, since a command that waits may be answered after a later one.
 */
#include "OrvinaQuvaVideo/Host/NativeHost.h"

#include "OrvinaQuvaVideo/Entry/BuildInfo.h"
#include "OrvinaQuvaVideo/Host/CommandFailureLog.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "QuvaSDK/Core/QuvaClient.h"
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"
#include "Platform/Text/Text.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

namespace orvina::video {

NativeHost::NativeHost(Dependencies dependencies)
    : mainThread_(std::move(dependencies.mainThread)),
      output_(dependencies.output),
      frames_(dependencies.frames),
      mediaOutput_(std::move(dependencies.mediaOutput)),
      sdk_(dependencies.sdk),
      cameras_(dependencies.cameras),
      inputQueue_(std::move(dependencies.inputQueue)),
      codecs_(dependencies.codecs),
      clock_(dependencies.clock),
      sleeper_(dependencies.sleeper),
      alive_(std::make_shared<NativeHost*>(this)) {}

NativeHost::~NativeHost() = default;

boost::asio::awaitable<void> NativeHost::handle(json::Json command) {
  if (!command.is_object()) co_return;
  const auto id = command.find("id");
  const auto action = command.find("action");
  if (id == command.end() || action == command.end() || !action->is_string()) co_return;
  const auto payloadMember = command.find("payload");
  // A missing payload, or one that is not an object, becomes an empty object, so the handlers can
  // look up members without checking its kind.
  json::Json payload = payloadMember != command.end() && payloadMember->is_object() ? std::move(*payloadMember)
                                                                                   : json::Json::object();
  // A key the host sends is left out of every later failure line, wherever it stands there.
  const auto key = payload.find("temporaryApiKey");
  // Done before execute(), so that this command's own failure line leaves the key out too.
  if (key != payload.end() && key->is_string()) rememberKey(key->get<std::string>());
  // Taken, not copied: an id or a payload may be megabytes long.
  json::Json reply = json::Json::object();
  reply["id"] = std::move(*id);
  try {
    // The temporary action string lives until this whole expression ends, so execute() can refer
    // to it across its waits.
    reply["result"] = co_await execute(action->get<std::string>(), std::move(payload));
  } catch (...) {
    // The reply carries no reason: standard error does, before the reply goes out.
    logCommandFailure(action->get_ref<const std::string&>(), std::current_exception(), knownKeys_);
    // Erasing an absent member does nothing; either way the reply never carries both a result and
    // an error.
    reply.erase("result");
    reply["error"] = kCommandFailure;
  }
  output_.send(reply);
}

void NativeHost::rememberKey(std::string key) {
  key = text::trimmed(key);
  if (key.empty()) return;
  // A key sent again moves to the end instead of taking a second place. With eight known,
  // resending the third drops none, while a ninth different key pushes out the one at the front.
  std::erase(knownKeys_, key);
  if (knownKeys_.size() == kKnownKeys) knownKeys_.erase(knownKeys_.begin());
  knownKeys_.push_back(std::move(key));
}

boost::asio::awaitable<json::Json> NativeHost::execute(const std::string& action, json::Json payload) {
  if (action == "probe") co_return probe();
  if (action == "cameras") co_return cameras();
  // Both spellings reach one handler. It borrows the payload, which this coroutine's frame keeps
  // alive while the handler waits.
  if (action == "camera-preview-start" || action == "preview-start") co_return co_await previewStart(payload);
  if (action == "camera-preview-stop" || action == "preview-stop") co_return co_await previewStop(payload);
  if (action == "original-preview") co_return co_await originalPreview(payload);
  if (action == "start") co_return co_await start(std::move(payload));
  if (action == "stop") {
    co_await stop();
    co_return json::Json{{"stopped", true}};
  }
  if (action == "reference") co_return co_await reference(std::move(payload));
  if (action == "input-delay") co_return co_await inputDelay(payload);
  if (action == "input-delay-adaptive") co_return co_await inputDelayAdaptive(payload);
  if (action == "camera-mute") co_return co_await cameraMute(payload);
  if (action == "output-configure") co_return outputConfigure(payload);
  // Reached by any action not matched above; handle() catches it and sends the error reply.
  throw NativeVideoFailure(NativeVideoError::invalidCommand, "unknown action");
}

json::Json NativeHost::probe() const {
  return json::Json{{"version", quva::QuvaSDKInfo::version},
                    {"videoModel", quva::rawValue(quva::RealtimeModel::q2_1)},
                    {"native", true},
                    {"sdkCommit", sdkBuildCommit()},
                    {"externalFrames", true}};
}

}  // namespace orvina::video
