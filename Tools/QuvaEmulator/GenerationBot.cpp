#include "QuvaEmulator/GenerationBot.h"

#include "Platform/Json/JsonText.h"
#include "Platform/Logging/LogSink.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"

#include <nlohmann/json.hpp>

namespace orvina::emulator {

namespace {

// [width, height] of two even integers of at least 2.
std::optional<std::pair<std::int32_t, std::int32_t>> readSize(const nlohmann::json& params, std::string_view key) {
  const auto found = params.find(key);
  if (found == params.end() || !found->is_array() || found->size() != 2) return std::nullopt;
  const auto& width = (*found)[0];
  const auto& height = (*found)[1];
  if (!width.is_number_integer() || !height.is_number_integer()) return std::nullopt;
  const auto w = width.get<std::int64_t>();
  const auto h = height.get<std::int64_t>();
  if (w < 2 || h < 2 || w > 8192 || h > 8192 || w % 2 != 0 || h % 2 != 0) return std::nullopt;
  return std::pair{std::int32_t(w), std::int32_t(h)};
}

void log(const std::string& line) {
  platform::processLogSink()->write({"quva-emulator", "bot", platform::LogType::info, line});
}

}  // namespace

GenerationBot::GenerationBot(Options options) : options_(std::move(options)) {}

GenerationBot::~GenerationBot() { shutDown(); }

std::shared_ptr<GenerationBot> GenerationBot::start(Options options) {
  auto bot = std::shared_ptr<GenerationBot>(new GenerationBot(std::move(options)));
  platform::rtc_loopback::LoopbackRtcEngine::Options engineOptions;
  engineOptions.hubAddress = bot->options_.hubAddress;
  auto engine = platform::rtc_loopback::LoopbackRtcEngine::create({bot->options_.appId}, engineOptions, bot);
  engine->setVideoFrameDelegate(bot);
  engine->setExternalVideoSource(true, false, quva::RtcExternalVideoSourceKind::videoFrame);
  quva::RtcChannelMediaOptions media;
  media.clientRoleType = quva::RtcClientRole::broadcaster;
  media.publishCustomVideoTrack = false;
  media.publishCustomAudioTrack = false;
  media.autoSubscribeVideo = true;
  media.autoSubscribeAudio = false;
  const auto status =
      engine->joinChannelEx(bot->options_.token, bot->options_.roomId, bot->options_.botAccount, bot, media);
  if (status != 0) log("join refused with status " + std::to_string(status));
  std::lock_guard guard(bot->lock_);
  bot->engine_ = std::move(engine);
  return bot;
}

void GenerationBot::shutDown() {
  std::shared_ptr<platform::rtc_loopback::LoopbackRtcEngine> engine;
  {
    std::lock_guard guard(lock_);
    engine = std::move(engine_);
    task_.reset();
  }
  // Outside the lock: destroying joins the engine's threads, which may be waiting for it.
  if (engine) engine->destroy();
}

bool GenerationBot::generating() const {
  std::lock_guard guard(lock_);
  return task_.has_value();
}

std::uint64_t GenerationBot::publishedFrames() const {
  std::lock_guard guard(lock_);
  return publishedFrames_;
}

ReferenceStamp GenerationBot::referenceStamp(const std::optional<std::string>& reference) const {
  if (!reference || reference->empty()) return {};
  if (options_.fetchReference) {
    if (const auto bytes = options_.fetchReference(*reference)) return ReferenceStamp::from(*bytes);
  }
  return ReferenceStamp::from(*reference);
}

bool GenerationBot::isOn(FailureSwitch which) const { return options_.switches && options_.switches->isOn(which); }

void GenerationBot::onJoinChannelSuccess(const std::string&, quva::RtcUid uid, int) {
  std::lock_guard guard(lock_);
  localUid_ = uid;
}

void GenerationBot::onUserInfoUpdated(quva::RtcUid uid, const quva::RtcUserInfo& info) {
  std::lock_guard guard(lock_);
  if (info.userAccount == options_.userAccount) userUid_ = uid;
}

void GenerationBot::onUserOffline(quva::RtcUid uid, quva::RtcUserOfflineReason) {
  std::lock_guard guard(lock_);
  if (userUid_ == uid) endTaskLocked();
}

void GenerationBot::onStreamMessage(quva::RtcUid uid, int, std::span<const std::uint8_t> data) {
  std::lock_guard guard(lock_);
  if (userUid_ != uid) return;
  const auto result = reassembler_.accept(quva::RtcPacket(data.begin(), data.end()));
  if (result.error) log("dropped a room event packet: " + *result.error);
  if (result.message) handleEventLocked(*result.message);
}

void GenerationBot::handleEventLocked(const std::string& text) {
  const auto event = json::parse(text);
  if (!event || !event->is_object()) return log("ignored a room event that is not a JSON object");
  const auto name = json::stringMember(*event, "event");
  const auto taskId = json::stringMember(*event, "uid");
  if (!name || json::stringMember(*event, "user_id") != options_.userAccount) return;
  const auto paramsFound = event->find("params");
  const nlohmann::json params = paramsFound != event->end() && paramsFound->is_object() ? *paramsFound : nlohmann::json::object();

  if (*name == "start") {
    const auto size = readSize(params, "target_size") ? readSize(params, "target_size") : readSize(params, "size");
    if (!taskId || !size) return log("ignored a start without a task id or a valid size");
    task_ = Task{*taskId, size->first, size->second,
                 referenceStamp(json::stringMember(params, "ref_image_path")), std::nullopt};
    if (!isOn(FailureSwitch::botNeverPublishes)) setPublishingLocked(true);
    return;
  }
  if (!task_ || taskId != task_->id) return;
  if (*name == "change_condition") {
    task_->reference = referenceStamp(json::stringMember(params, "ref_image_path"));
  } else if (*name == "change_target_size") {
    if (const auto size = readSize(params, "target_size")) {
      task_->width = size->first;
      task_->height = size->second;
    }
  } else if (*name == "stop") {
    endTaskLocked();
  }
}

void GenerationBot::setPublishingLocked(bool publishing) {
  if (!engine_) return;
  quva::RtcChannelMediaOptions media;
  media.publishCustomVideoTrack = publishing;
  const auto status = engine_->updateChannelEx(media, {options_.roomId, localUid_});
  if (status != 0) log("publication change refused with status " + std::to_string(status));
}

void GenerationBot::endTaskLocked() {
  if (!task_) return;
  task_.reset();
  setPublishingLocked(false);
}

bool GenerationBot::onRenderVideoFrame(const quva::RtcOutputVideoFrame& frame, quva::RtcUid uid, const std::string&) {
  std::lock_guard guard(lock_);
  if (!task_ || !engine_ || userUid_ != uid || !frame.pixelBuffer) return true;
  if (isOn(FailureSwitch::botNeverPublishes) || isOn(FailureSwitch::publishesWithoutFrames)) return true;
  const double now = double(frame.renderTimeMs);
  if (task_->nextFrameMs && now < *task_->nextFrameMs) return true;
  const double period = 1000.0 / kFramesPerSecond;
  // Paced on the input's clock; a long gap restarts the pace instead of bursting to catch up.
  task_->nextFrameMs = task_->nextFrameMs && now - *task_->nextFrameMs < period ? *task_->nextFrameMs + period
                                                                                 : now + period;
  const auto generated = generateFrame(*frame.pixelBuffer, task_->width, task_->height, task_->reference);
  if (!generated) return true;
  quva::RtcExternalVideoFrame output;
  output.format = quva::RtcVideoPixelFormat::nv12;
  output.stride = generated->width();
  output.height = generated->height();
  output.buffer = generated->bytes();
  output.time = platform::MediaTime(frame.renderTimeMs * 1000, 1'000'000);
  if (engine_->pushExternalVideoFrame(output, 0) == 0) ++publishedFrames_;
  return true;
}

quva::RtcVideoFormatPreference GenerationBot::videoFormatPreference() const {
  return quva::RtcVideoFormatPreference::cvPixelNv12;
}

quva::RtcVideoFramePosition GenerationBot::observedFramePosition() const {
  return quva::RtcVideoFramePosition::preRenderer;
}

quva::RtcVideoFrameProcessMode GenerationBot::videoFrameProcessMode() const {
  return quva::RtcVideoFrameProcessMode::readOnly;
}

}  // namespace orvina::emulator
