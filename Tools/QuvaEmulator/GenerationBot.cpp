#include "QuvaEmulator/GenerationBot.h"

#include "QuvaEmulator/RoomEventCheck.h"

#include "Platform/Json/JsonText.h"
#include "Platform/Logging/LogSink.h"
#include "Platform/RtcLoopback/LoopbackRtcEngine.h"
#include "Platform/Text/Text.h"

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

// The user's own text in a log line: no longer than a record keeps it.
std::string userText(std::string_view text) { return std::string(text::utf8Prefix(text, BotEventRecord::kMaxTextBytes)); }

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
  const auto audioTrack = engine->createCustomAudioTrack(
      quva::RtcAudioTrackType::direct, quva::RtcAudioTrackConfig{.enableLocalPlayback = false, .enableAudioProcessing = false});
  if (audioTrack < 0) log("custom audio track refused with status " + std::to_string(audioTrack));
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
  if (audioTrack >= 0) bot->audioTrack_ = audioTrack;
  bot->engine_ = std::move(engine);
  bot->updatePublicationLocked();  // the join may have succeeded before the engine was stored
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

bool GenerationBot::publishing() const {
  std::lock_guard guard(lock_);
  return publishing_;
}

std::optional<std::vector<GenerationBot::TrackPoint>> GenerationBot::lastTracks() const {
  std::lock_guard guard(lock_);
  return lastTracks_;
}

std::uint64_t GenerationBot::publishedFrames() const {
  std::lock_guard guard(lock_);
  return publishedFrames_;
}

std::uint64_t GenerationBot::publishedAudioPackets() const {
  std::lock_guard guard(lock_);
  return publishedAudioPackets_;
}

// From the stored bytes when the store holds them; from the text of a reference that names no upload
// (a plain name a test or a person gives); none for an upload the store refused or dropped, which no
// frame can show.
std::optional<ReferenceStamp> GenerationBot::referenceStamp(const std::optional<std::string>& reference) const {
  if (!reference || reference->empty()) return ReferenceStamp{};
  if (options_.fetchReference) {
    const auto stored = options_.fetchReference(*reference);
    if (stored.bytes) return ReferenceStamp::from(*stored.bytes);
    if (stored.namesUpload) return std::nullopt;
  }
  return ReferenceStamp::from(*reference);
}

bool GenerationBot::isOn(FailureSwitch which) const { return options_.switches && options_.switches->isOn(which); }

void GenerationBot::onJoinChannelSuccess(const std::string&, quva::RtcUid uid, int) {
  std::lock_guard guard(lock_);
  localUid_ = uid;
  joined_ = true;
  publishedAtJoin_ = isOn(FailureSwitch::publishAtJoin);
  updatePublicationLocked();
}

void GenerationBot::onUserInfoUpdated(quva::RtcUid uid, const quva::RtcUserInfo& info) {
  std::lock_guard guard(lock_);
  if (info.userAccount == options_.userAccount) userUid_ = uid;
}

void GenerationBot::onUserOffline(quva::RtcUid uid, quva::RtcUserOfflineReason) {
  std::lock_guard guard(lock_);
  if (userUid_ != uid) return;
  if (options_.record) options_.record->addLeave();
  publishedAtJoin_ = false;
  keptAfterStop_ = false;
  endTaskLocked();
}

void GenerationBot::onStreamMessage(quva::RtcUid uid, int, std::span<const std::uint8_t> data) {
  std::lock_guard guard(lock_);
  if (userUid_ != uid) return;
  ++packetsOfMessage_;
  const auto result = reassembler_.accept(quva::RtcPacket(data.begin(), data.end()));
  if (result.error) {
    log("dropped a room event packet: " + *result.error);
    packetsOfMessage_ = 0;
  }
  if (result.message) handleEventLocked(*result.message, std::exchange(packetsOfMessage_, 0));
}

void GenerationBot::handleEventLocked(const std::string& text, std::size_t packets) {
  const auto violation = roomEventViolation(text, options_.userAccount);
  if (violation) log("room event breaks the schema: " + userText(*violation));
  const auto event = json::parse(text);
  const bool isObject = event && event->is_object();
  const auto name = isObject ? json::stringMember(*event, "event") : std::nullopt;
  const auto taskId = isObject ? json::stringMember(*event, "uid") : std::nullopt;
  const bool fromUser = name && json::stringMember(*event, "user_id") == options_.userAccount;
  nlohmann::json params = nlohmann::json::object();
  if (isObject) {
    if (const auto found = event->find("params"); found != event->end() && found->is_object()) params = *found;
  }

  // The size the frames take from this event on, when the event sets one the bot accepts.
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
  if (fromUser && *name == "start" && taskId) {
    size = readSize(params, "target_size") ? readSize(params, "target_size") : readSize(params, "size");
  } else if (fromUser && *name == "change_target_size" && task_ && taskId == task_->id) {
    size = readSize(params, "target_size");
  }
  if (options_.record) options_.record->addEvent(name.value_or(""), taskId, packets, violation, size);
  if (!isObject) return log("ignored a room event that is not a JSON object");
  if (!fromUser) return;

  if (*name == "start") {
    if (!size) return log("ignored a start without a task id or a valid size");
    const auto reference = referenceStamp(json::stringMember(params, "ref_image_path"));
    if (!reference) {
      // Frames with another picture would pass for the task's: it does not start, and the client's
      // start ends by its own time-out, as when no bot answers.
      log("did not start task " + userText(*taskId) + ": its reference is not in the store");
      keptAfterStop_ = false;
      return endTaskLocked();
    }
    task_ = Task{*taskId, size->first, size->second, *reference, std::nullopt};
    lastTracks_.reset();
    tone_.restart();
    keptAfterStop_ = false;
    updatePublicationLocked();
    return;
  }
  if (!task_ || taskId != task_->id) return;
  if (*name == "change_condition") {
    // A running task has no way to fail: one whose new reference is not in the store shows its name.
    const auto path = json::stringMember(params, "ref_image_path");
    task_->reference = referenceStamp(path).value_or(ReferenceStamp::from(path.value_or("")));
  } else if (*name == "change_target_size") {
    if (size) {
      task_->width = size->first;
      task_->height = size->second;
    }
  } else if (*name == "tracks") {
    takeTracksLocked(*event);
  } else if (*name == "stop") {
    publishedAtJoin_ = false;
    keptAfterStop_ = isOn(FailureSwitch::keepPublishingAfterStop);
    endTaskLocked();
  }
}

void GenerationBot::takeTracksLocked(const nlohmann::json& event) {
  const auto tracks = event.find("tracks");
  if (tracks == event.end() || !tracks->is_array()) return;
  std::vector<TrackPoint> points;
  for (const auto& point : *tracks) {
    if (point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number()) {
      points.emplace_back(point[0].get<double>(), point[1].get<double>());
    }
  }
  log("tracks of task " + userText(task_->id) + ": " + std::to_string(points.size()) + " points");
  lastTracks_ = std::move(points);
}

void GenerationBot::updatePublicationLocked() {
  if (!engine_ || !joined_) return;
  bool wanted = task_ ? !isOn(FailureSwitch::unpublishMidGeneration) : publishedAtJoin_ || keptAfterStop_;
  if (isOn(FailureSwitch::botNeverPublishes)) wanted = false;
  if (wanted == publishing_) return;
  publishing_ = wanted;
  setPublishingLocked(wanted);
}

void GenerationBot::setPublishingLocked(bool publishing) {
  if (!engine_) return;
  quva::RtcChannelMediaOptions media;
  media.publishCustomVideoTrack = publishing;
  if (audioTrack_) {
    media.publishCustomAudioTrack = publishing;
    media.publishCustomAudioTrackId = *audioTrack_;
  }
  const auto status = engine_->updateChannelEx(media, {options_.roomId, localUid_});
  if (status != 0) log("publication change refused with status " + std::to_string(status));
}

void GenerationBot::endTaskLocked() {
  task_.reset();
  updatePublicationLocked();
}

bool GenerationBot::isUser(quva::RtcUid uid) const {
  std::lock_guard guard(lock_);
  return isUserLocked(uid);
}

bool GenerationBot::isUserLocked(quva::RtcUid uid) const {
  if (userUid_ == uid) return true;
  // Frames come on the engine's video thread and the user's info on its events thread, in no set
  // order: the user's first frame may come before the info that names its sender. The engine has
  // learnt the sender's account by then, so it is asked (the bot's own idea of the user is left to
  // the events, which also see the user leave).
  if (!engine_) return false;
  const auto info = engine_->getUserInfoByUidEx(uid, {options_.roomId, localUid_});
  return info && info->userAccount == options_.userAccount;
}

bool GenerationBot::onRenderVideoFrame(const quva::RtcOutputVideoFrame& frame, quva::RtcUid uid, const std::string&) {
  if (options_.frames && frame.pixelBuffer && isUser(uid)) {
    const auto& clock = options_.clock != nullptr ? *options_.clock : platform::SystemClock::shared();
    const auto& picture = *frame.pixelBuffer;
    // Judged outside the lock: a scan of the whole picture.
    options_.frames->add(
        {clock.wallMilliseconds(), picture.width(), picture.height(), isPlainColour(picture), frame.renderTimeMs});
  }
  std::lock_guard guard(lock_);
  updatePublicationLocked();  // follows a switch thrown meanwhile
  if (!task_ || !engine_ || !publishing_ || !frame.pixelBuffer || !isUserLocked(uid)) return true;
  if (isOn(FailureSwitch::publishesWithoutFrames)) return true;
  const double now = double(frame.renderTimeMs);
  publishToneLocked(now);
  if (task_->nextFrameMs && now < *task_->nextFrameMs) return true;
  const double period = 1000.0 / kFramesPerSecond;
  // Paced on the input's clock; a long gap restarts the pace instead of bursting to catch up.
  task_->nextFrameMs = task_->nextFrameMs && now - *task_->nextFrameMs < period ? *task_->nextFrameMs + period
                                                                                 : now + period;
  auto pooled = framePool_.acquire(platform::PixelFormat::nv12VideoRange, task_->width, task_->height);
  const auto generated = pooled ? generateFrame(*frame.pixelBuffer, std::move(*pooled), task_->reference)
                                : generateFrame(*frame.pixelBuffer, task_->width, task_->height, task_->reference);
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

void GenerationBot::publishToneLocked(double nowMs) {
  if (!audioTrack_) return;
  for (const auto& packet : tone_.packetsUntil(nowMs)) {
    const auto status = engine_->pushExternalAudioFrameRawData(packet.samples, BotTone::kSamplesPerPacket,
                                                               BotTone::kSampleRate, 1, *audioTrack_, packet.timestampMs);
    if (status == 0) ++publishedAudioPackets_;
  }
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
