// The session commands of NativeHost: "start", "stop" and "reference", the camera source they
// build, the reference upload and the SDK listeners that turn a session's events into reports.

#include "OrvinaQuvaVideo/Host/NativeHost.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Session/ReferenceImage.h"
#include "Platform/Async/PostedJob.h"
#include "QuvaSDK/Core/QuvaClient.h"
#include "QuvaSDK/Core/Storage/QuvaStorageManaging.h"
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"
#include "QuvaSDK/Realtime/QuvaRealtimeManaging.h"

#include <exception>
#include <utility>

namespace orvina::video {
namespace {

// A command refused, with its reason in a few words for standard error (the host hears only
// kCommandFailure).
[[noreturn]] void refuse(const char* reason, NativeVideoError kind = NativeVideoError::invalidCommand) {
  throw NativeVideoFailure(kind, reason);
}

constexpr std::int32_t kLongEdge = 1920;
constexpr std::int32_t kShortEdge = 1080;

// An integer that fits a signed 64-bit value.
bool isInteger(const json::Json& value) {
  return value.is_number_integer() &&
         (!value.is_number_unsigned() || value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX));
}

bool nonEmptyString(const json::Json& payload, const char* key) {
  const auto value = json::stringMember(payload, key);
  return value && !value->empty();
}

template <class T>
T member(const json::Json& payload, const char* key, T fallback) {
  const auto found = payload.find(key);
  if (found == payload.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return found->is_boolean() ? found->get<bool>() : fallback;
  } else {
    return isInteger(*found) ? found->get<T>() : fallback;
  }
}

// True when `sessionId`, as JSON text, leaves a frame header room under the channel's limit.
bool fitsFrameHeaders(const json::Json& sessionId) {
  const auto text = json::write(sessionId);
  return text && text->size() <= NativeHost::kMaximumSessionIdText;
}

// Takes the payload's "imageData" out (a missing or non-text value counts as empty) and decodes it:
// the text is gone once the decoded image exists.
ReferenceImage takeReferenceImage(json::Json& payload) {
  std::string text;
  if (const auto found = payload.find("imageData"); found != payload.end() && found->is_string()) {
    text = std::move(found->get_ref<std::string&>());
  }
  return ReferenceImage::decode(text);
}

// Uploads the image and makes the generation context of its address. Holds only what it is handed,
// so that it may outlive the command that started it.
boost::asio::awaitable<quva::RealtimeContext> uploadReference(std::shared_ptr<quva::QuvaStorageManaging> storage,
                                                              ReferenceImage image) {
  const auto file = co_await storage->uploadImage(std::move(image.bytes), std::move(image.fileName),
                                                  std::move(image.contentType));
  if (!isHttpsURL(file.url)) refuse("the stored reference image has no https address");
  co_return quva::RealtimeContext(NativeHost::kPrompt, file.url);
}

boost::asio::awaitable<bool> awaitAnswer(std::shared_ptr<platform::OneShot<bool>> answered) {
  co_return co_await answered->wait();
}

// Runs `work` as the task kept in `slot`, replacing (and so cancelling) the one there, and waits for
// it. The wait goes through the task's own state: the slot may be replaced or cancelled meanwhile.
template <class T>
boost::asio::awaitable<T> runInSlot(platform::Task<T>& slot, const platform::Executor& executor,
                                    boost::asio::awaitable<T> work) {
  slot = platform::Task<T>::spawn(executor, std::move(work));
  auto joined = slot.join();
  co_return co_await std::move(joined);
}

json::Json numberOrNull(const std::optional<double>& value) { return value ? json::Json(*value) : json::Json(nullptr); }
json::Json numberOrNull(const std::optional<int>& value) { return value ? json::Json(*value) : json::Json(nullptr); }

}  // namespace

void NativeHost::ensureLease(std::uint64_t lease) const {
  if (revision_ != lease) refuse("a stop came meanwhile", NativeVideoError::unavailable);
}

boost::asio::awaitable<json::Json> NativeHost::start(json::Json payload) {
  if (stoppingTask_.valid()) refuse("a stop is still under way");
  if (manager_) refuse("a session already runs");
  const auto generation = payload.find("generation");
  if (json::stringMember(payload, "provider") != kProvider) refuse("payload \"provider\" is missing or not \"quva\"");
  if (json::stringMember(payload, "videoModel") != kVideoModel) {
    refuse("payload \"videoModel\" is missing or not \"q2.1\"");
  }
  if (!nonEmptyString(payload, "sessionId")) refuse("payload \"sessionId\" is missing or not a non-empty string");
  if (!fitsFrameHeaders(*payload.find("sessionId"))) refuse("payload \"sessionId\" is too long");
  if (generation == payload.end() || !isInteger(*generation)) {
    refuse("payload \"generation\" is missing or not an integer");
  }
  if (!nonEmptyString(payload, "temporaryApiKey")) {
    refuse("payload \"temporaryApiKey\" is missing or not a non-empty string");
  }
  if (source_) co_await stop();
  // A stop that ran meanwhile (ours or the host's) may have been joined by another command: check
  // again, as a second session must never start beside the first.
  if (stoppingTask_.valid()) refuse("a stop is still under way");
  if (manager_ || source_) refuse("another session or preview started meanwhile");

  const auto lease = ++revision_;
  sessionID_ = *json::stringMember(payload, "sessionId");
  generation_ = generation->get<std::int64_t>();
  auto answered = std::make_shared<platform::OneShot<bool>>();
  startAnswered_ = answered;
  std::exception_ptr failure;
  json::Json result;
  try {
    result = co_await startSession(payload, lease);
  } catch (...) {
    failure = std::current_exception();
  }
  // A start overtaken by a stop leaves everything to that stop.
  if (failure && revision_ == lease) co_await stop();
  answered->set(true);
  if (startAnswered_ == answered) startAnswered_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

boost::asio::awaitable<json::Json> NativeHost::startSession(json::Json& payload, std::uint64_t lease) {
  client_ = sdk_.makeClient(*json::stringMember(payload, "temporaryApiKey"));
  const auto client = client_;
  manager_ = sdk_.makeRealtimeManager(*client, quva::RealtimeConfiguration{quva::RealtimeModel::q2_1, false, true});
  // Held here: a stop takes the field away while this start still waits on the manager.
  const auto manager = manager_;
  mediaOutput_->start(sessionID_, generation_, lease);

  auto uploading = upload(takeReferenceImage(payload), *client);
  auto context = co_await runInSlot(startUpload_, mainThread_, std::move(uploading));
  ensureLease(lease);
  auto source = co_await makeSource(payload, member<std::int64_t>(payload, "inputDelayMs", 0),
                                    member<bool>(payload, "adaptiveInputDelay", false));
  if (revision_ != lease) {
    // Built while a stop ran: that stop never saw it.
    co_await source->stop();
    refuse("a stop came meanwhile", NativeVideoError::unavailable);
  }
  source_ = source;

  co_await installListeners(*manager, lease);
  const auto stream = co_await manager->createExternalVideoStream(source);
  co_await manager->setRemoteAudioVolume(0);
  ensureLease(lease);
  co_await manager->startGeneration(stream, std::optional(std::move(context)), false);
  ensureLease(lease);
  const auto state = co_await manager->currentState();
  ensureLease(lease);
  if (!state.sessionID || state.sessionID->empty()) {
    refuse("the session ended before the service named it", NativeVideoError::unavailable);
  }

  sourceStarted_ = true;
  const auto format = source->videoFormat();
  co_return json::Json{{"started", true},
                       {"sourceGeometry", source->sourceGeometry()},
                       {"upstreamId", *state.sessionID},
                       {"sdkVersion", quva::QuvaSDKInfo::version},
                       {"streamSetting", {{"width", format.width}, {"height", format.height}, {"fps", format.fps}}}};
}

boost::asio::awaitable<void> NativeHost::installListeners(quva::QuvaRealtimeManaging& manager, std::uint64_t lease) {
  const auto media = mediaOutput_;
  NativeControlOutput* const output = &output_;
  const json::Json session{{"sessionId", sessionID_}, {"generation", generation_}};

  using Manager = quva::QuvaRealtimeManaging;
  // Each listener is named before it is handed over: g++ 12 destroys a capturing lambda that is a
  // temporary of a co_await expression twice.

  // The SDK's frame strand: only the locked output state is touched.
  Manager::RemoteMediaFrameListener onFrame = [media, lease](const quva::RealtimeMediaFrame& frame) {
    if (const auto* video = std::get_if<quva::RealtimeVideoFrame>(&frame.content))
      media->receive(video->pixelBuffer(), lease);
  };
  // Main thread. A failure of this session ends the outputs; the host is expected to send "stop".
  // Only the failure that ends them is reported: the manager may report the session failed more
  // than once, and the camera's stall may have ended them first.
  Manager::StateListener onState = [alive = std::weak_ptr<NativeHost*>(alive_), media, output, session,
                                    lease](const quva::RealtimeState& state) {
    const auto host = alive.lock();
    if (!host || (*host)->revision_ != lease) return;
    if (!state.reason || !state.reason->error()) return;
    if (media->stop(lease)) output->report("rtc-failed", session);
  };
  Manager::LaunchTimingListener onTiming = [output, session](const quva::RealtimeLaunchTiming& timing) {
    auto fields = session;
    fields["sessionMs"] = numberOrNull(timing.sessionMs);
    fields["rtcJoinMs"] = numberOrNull(timing.rtcJoinMs);
    fields["firstFrameMs"] = numberOrNull(timing.firstFrameMs);
    fields["totalMs"] = numberOrNull(timing.totalMs);
    output->report("native-timing", std::move(fields));
  };
  Manager::DownlinkVideoStatisticsListener onStatistics =
      [output, session](const std::optional<quva::DownlinkVideoStatistics>& statistics) {
        if (!statistics) return;
        auto fields = session;
        fields["width"] = numberOrNull(statistics->width);
        fields["height"] = numberOrNull(statistics->height);
        fields["decodeFps"] = numberOrNull(statistics->decodeFrameRate);
        fields["bitrateKbps"] = numberOrNull(statistics->bitrateKbps);
        fields["rtcDelayMs"] = numberOrNull(statistics->endToEndDelayMs);
        output->report("native-statistics", std::move(fields));
      };
  co_await manager.setRemoteMediaFrameListener(std::move(onFrame));
  co_await manager.setStateListener(std::move(onState));
  co_await manager.setLaunchTimingListener(std::move(onTiming));
  co_await manager.setDownlinkVideoStatisticsListener(std::move(onStatistics));
}

boost::asio::awaitable<std::shared_ptr<NativeCameraSource>> NativeHost::makeSource(const json::Json& payload,
                                                                                   std::int64_t delayMs, bool adaptive) {
  const auto lease = revision_;
  const json::Json session{{"sessionId", sessionID_}, {"generation", generation_}};
  const auto orientation = json::stringMember(payload, "orientation").value_or("auto");
  if (orientation != "auto" && orientation != "landscape" && orientation != "portrait") {
    refuse("payload \"orientation\" is not \"auto\", \"landscape\" or \"portrait\"");
  }
  const auto cameraId = json::stringMember(payload, "cameraId").value_or(std::string(NativeCameraSource::kDefaultCameraId));
  if (delayMs < 0 || delayMs > NativeInputDelay::kMaximumDelayMs) refuse("payload \"inputDelayMs\" is out of range");

  bool portrait = orientation == "portrait";
  if (orientation == "auto") {
    // The camera's own format decides: the one capture will ask it for.
    std::optional<platform::PlatformCamera> device;
    for (auto& camera : cameras_.listCameras()) {
      const bool chosen = cameraId == NativeCameraSource::kDefaultCameraId ? camera.isDefault : camera.id == cameraId;
      if (chosen && camera.name != NativeCameraSource::kOwnCameraName) device = std::move(camera);
      if (chosen) break;
    }
    if (device) {
      auto tall = std::make_shared<bool>(false);
      try {
        std::function<void()> probe = [this, id = device->id, tall] {
          const auto input = cameras_.open(id, inputQueue_);
          const auto* format = NativeCameraSource::preferredFormat(input->formats());
          *tall = format && format->width < format->height;
        };
        co_await platform::runPostedJob(inputQueue_, std::move(probe));
      } catch (const std::exception&) {
        // A camera that cannot be opened now has no format to go by: landscape.
      }
      portrait = *tall;
    }
  }

  const auto media = mediaOutput_;
  NativeControlOutput* const output = &output_;
  auto source = NativeCameraSource::make(
      {cameras_, inputQueue_, codecs_, clock_, sleeper_}, cameraId, portrait ? kShortEdge : kLongEdge,
      portrait ? kLongEdge : kShortEdge, quva::RealtimeVideoEncoderPreference::maintainFramerate,
      [media, lease](const platform::PixelBuffer& frame, double wallMs) { media->analysis(frame, wallMs, lease); },
      [media, output, session, lease] {
        if (media->stop(lease)) output->report("rtc-failed", session);
      });
  std::exception_ptr failure;
  try {
    std::function<void()> configure = [source, delay = int(delayMs), adaptive] {
      source->state().delay().configureOnQueue(delay, adaptive);
    };
    co_await platform::runPostedJob(inputQueue_, std::move(configure));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await source->stop();  // a line left half configured keeps nothing running
    std::rethrow_exception(failure);
  }
  co_return source;
}

boost::asio::awaitable<quva::RealtimeContext> NativeHost::upload(ReferenceImage image, const quva::QuvaClient& client) {
  return uploadReference(sdk_.makeStorageManager(client), std::move(image));
}

boost::asio::awaitable<json::Json> NativeHost::reference(json::Json payload) {
  if (!client_ || !manager_) refuse("no session runs", NativeVideoError::unavailable);
  const auto referenceLease = ++referenceRevision_;
  const auto lease = revision_;
  const auto client = client_;
  const auto manager = manager_;
  // The newer image wins at once: the older reference's upload, or its wait for the start, ends now.
  referenceUpload_.cancel();
  startWait_.cancel();
  const auto superseded = [&] { return referenceRevision_ != referenceLease || revision_ != lease; };
  std::optional<quva::RealtimeContext> context;
  try {
    auto uploading = upload(takeReferenceImage(payload), *client);
    context = co_await runInSlot(referenceUpload_, mainThread_, std::move(uploading));
    // A change of condition sent while the start still runs would supersede the start inside the
    // SDK and fail it: the upload goes ahead, the SDK call waits for the start's answer.
    if (const auto answered = startAnswered_) {
      auto waiting = awaitAnswer(answered);
      co_await runInSlot(startWait_, mainThread_, std::move(waiting));
    }
  } catch (...) {
    if (!superseded()) throw;
  }
  if (!sourceStarted_ || superseded()) co_return json::Json{{"updated", false}};
  co_await manager->startGeneration(std::move(context), false);
  co_return json::Json{{"updated", true}};
}

void NativeHost::cancelUploads() {
  startUpload_.cancel();
  referenceUpload_.cancel();
}

boost::asio::awaitable<void> NativeHost::stop() {
  if (stoppingTask_.valid()) {
    co_await stoppingTask_.join();
    co_return;
  }
  ++revision_;
  ++referenceRevision_;
  sourceStarted_ = false;
  cancelUploads();
  mediaOutput_->stop();
  auto manager = std::move(manager_);
  auto source = std::move(source_);
  manager_.reset();
  source_.reset();
  client_.reset();
  previewID_.reset();
  stoppingTask_ = platform::Task<void>::spawn(mainThread_, teardown(std::move(manager), std::move(source)));
  co_await stoppingTask_.join();
  stoppingTask_ = {};
}

boost::asio::awaitable<void> NativeHost::teardown(std::shared_ptr<quva::QuvaRealtimeManaging> manager,
                                                  std::shared_ptr<NativeCameraSource> source) {
  if (manager) {
    try {
      co_await manager->close();
    } catch (const std::exception&) {
      // Closing never fails by contract; the camera below is stopped whatever happened.
    }
  }
  if (source) co_await source->stop();
}

}  // namespace orvina::video
