/*
 * Turns typed room events into the JSON text sent to the room. A payload is first built from
 * session values, and that is where sizes are validated and bitrates derived. encode() then maps
 * the payload to a JSON object through one visitor, adds the fields common to the events and
 * serialises it. The functions share no mutable state, so the only order that matters is
 * parameters first, then encode(). Failures leave as exceptions, before any text is returned.
 */
#include "QuvaSDK/Stream/RoomEvent.h"

#include "Platform/Json/JsonText.h"
#include "Platform/Overloaded.h"
#include "QuvaSDK/Stream/EncodingBitratePolicy.h"
#include "QuvaSDK/Stream/StreamErrorMessages.h"

#include <algorithm>
#include <cmath>

namespace quva {

namespace {

using orvina::json::Json;

// These bounds are compared directly with the maximum from EncodingBitratePolicy, so they must
// stay in that policy's unit.
constexpr std::int64_t kDownlinkMinimumBitrate = 500;
constexpr std::int64_t kDownlinkMaximumBitrate = 10000;
constexpr std::int64_t kDownlinkReferenceFrameRate = 24;

// Guards the conversion from double to a 64-bit integer, which is undefined for NaN or for values
// out of range. Both sides must pass: 1280 x 720 is accepted, while 719.5 fails the floor
// comparison and 1 fails the lower bound.
RoomEvent::Size checkedReturnSize(RealtimeSize size) {
  const auto valid = [](double side) {
    // 2^63 is exactly representable as a double, whereas the largest 64-bit integer is not and
    // would round up to it. The strict comparison therefore admits just the values that fit.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    return std::isfinite(side) && side == std::floor(side) && side >= 2 && side < kTwoTo63;
  };
  if (!valid(size.width) || !valid(size.height)) {
    throw QuvaError(QuvaErrorCode::invalidConfiguration, std::string(stream_errors::invalidReturnDimensions));
  }
  return {std::int64_t(size.width), std::int64_t(size.height)};
}

Json sizeJson(const RoomEvent::Size& size) { return Json::array({size[0], size[1]}); }

// Unset optionals add no key at all, which differs from sending null or false. The receiver can
// thus tell "mirror": false in a start event from a condition change that says nothing about
// mirroring.
Json paramsJson(const RoomEvent::GenerationParameters& params) {
  Json json = Json::object();
  json["model"] = params.model;
  json["size"] = sizeJson(params.size);
  if (params.targetSize) json["target_size"] = sizeJson(*params.targetSize);
  json["prompt"] = params.prompt;
  if (params.referencePath) json["ref_image_path"] = *params.referencePath;
  if (params.mirror) json["mirror"] = *params.mirror;
  json["face_replace"] = params.faceRestoration;
  if (params.padding) json["padding"] = *params.padding;
  if (params.minimumBitrate) json["min_bitrate"] = *params.minimumBitrate;
  if (params.maximumBitrate) json["max_bitrate"] = *params.maximumBitrate;
  return json;
}

Json paramsJson(const RoomEvent::TargetSizeParameters& params) {
  return Json{{"target_size", sizeJson(params.targetSize)},
              {"min_bitrate", params.minimumBitrate},
              {"max_bitrate", params.maximumBitrate}};
}

// The visitor has no catch-all, so a new Payload alternative fails to compile until it gets a
// handler here. The task id goes out under "uid", the key that encode() later looks up.
Json payloadJson(const RoomEvent::Payload& payload) {
  return std::visit(
      orvina::Overloaded{
          [](const RoomEvent::StartPayload& p) {
            return Json{{"event", "start"}, {"params", paramsJson(p.params)}, {"user_id", p.userID}, {"uid", p.taskID}};
          },
          [](const RoomEvent::ChangeConditionPayload& p) {
            return Json{{"event", "change_condition"},
                        {"params", paramsJson(p.params)},
                        {"user_id", p.userID},
                        {"uid", p.taskID}};
          },
          [](const RoomEvent::ChangeTargetSizePayload& p) {
            return Json{{"event", "change_target_size"},
                        {"params", paramsJson(p.params)},
                        {"user_id", p.userID},
                        {"uid", p.taskID}};
          },
          [](const RoomEvent::StopPayload& p) {
            return Json{{"event", "stop"}, {"user_id", p.userID}, {"uid", p.taskID}};
          },
          [](const RoomEvent::TracksPayload& p) {
            // Starting from an explicit array keeps the value an array even without points, so an
            // empty track list is written as [].
            Json tracks = Json::array();
            for (const auto& point : p.tracks) tracks.push_back(Json::array({point[0], point[1]}));
            return Json{{"event", "tracks"}, {"tracks", std::move(tracks)}, {"user_id", p.userID}, {"uid", p.taskID}};
          },
          [](const RoomEvent::HeartbeatPayload& p) { return Json{{"event", "heartbeat"}, {"user_id", p.userID}}; },
      },
      payload);
}

}  // namespace

RoomEvent::GenerationParameters RoomEvent::GenerationParameters::forStart(const RealtimeVideoFormat& videoFormat,
                                                                          std::optional<RealtimeSize> targetSize,
                                                                          const RealtimeContext& context,
                                                                          bool faceRestoration, bool paddingContain) {
  // Start parameters are the condition-change parameters plus extras, so a field added to
  // forConditionChange() also appears in start events.
  GenerationParameters params = forConditionChange(videoFormat, context, faceRestoration, paddingContain);
  if (targetSize) params.targetSize = checkedReturnSize(*targetSize);
  params.mirror = false;
  // Without a target size the stream's own size goes through the same return-size check, so a
  // stream 1 pixel wide throws here even though no target was requested. With a 1280 x 720 stream
  // and a 640 x 360 target, the bitrates follow 640 x 360 while "size" stays 1280 x 720.
  const auto [minimum, maximum] =
      downlinkBitrates(targetSize.value_or(RealtimeSize{double(videoFormat.width), double(videoFormat.height)}));
  params.minimumBitrate = minimum;
  params.maximumBitrate = maximum;
  return params;
}

RoomEvent::GenerationParameters RoomEvent::GenerationParameters::forConditionChange(
    const RealtimeVideoFormat& videoFormat, const RealtimeContext& context, bool faceRestoration,
    bool paddingContain) {
  GenerationParameters params;
  params.size = {videoFormat.width, videoFormat.height};
  params.prompt = context.prompt();
  params.referencePath = context.referencePath();
  params.faceRestoration = faceRestoration;
  if (paddingContain) params.padding = "contain";
  return params;
}

// An invalid size already throws inside downlinkBitrates(); the second check serves to convert the
// sides to integers.
RoomEvent::TargetSizeParameters RoomEvent::TargetSizeParameters::make(RealtimeSize size) {
  const auto [minimum, maximum] = downlinkBitrates(size);
  return {checkedReturnSize(size), minimum, maximum};
}

std::pair<std::int64_t, std::int64_t> RoomEvent::downlinkBitrates(RealtimeSize size) {
  const auto checked = checkedReturnSize(size);
  RealtimeVideoFormat format;
  format.width = checked[0];
  format.height = checked[1];
  // The frame rate is fixed, so the announced range depends on the size alone and not on the rate
  // of the outgoing stream.
  format.fps = kDownlinkReferenceFrameRate;
  format.encoderPreference = RealtimeVideoEncoderPreference::maintainFramerate;
  const auto range = EncodingBitratePolicy::resolve(format);
  // Clamping to the same minimum that is returned keeps the pair ordered: a policy maximum of 300
  // gives {500, 500}, 4000 gives {500, 4000} and 12000 gives {500, 10000}.
  return {kDownlinkMinimumBitrate, std::clamp(range.maximum, kDownlinkMinimumBitrate, kDownlinkMaximumBitrate)};
}

std::string RoomEvent::encode(const Payload& payload, const RuntimeInfo& runtime) {
  Json object = payloadJson(payload);
  object["runtime"] = Json{{"platform", runtime.platform},
                           {"os_version", runtime.osVersion},
                           {"sdk_version", runtime.sdkVersion},
                           {"device_model", runtime.deviceModel}};
  // Copies the task id only where the payload has one; a heartbeat carries no "uid" and so gets no
  // "session_uid" either.
  if (const auto uid = object.find("uid"); uid != object.end()) object["session_uid"] = *uid;
  // The writer refuses what it cannot write faithfully (a non-finite number, text that is not
  // UTF-8) instead of writing null or throwing its own error.
  auto text = orvina::json::write(object, {.escapeSlashes = true});
  if (!text) throw QuvaError(QuvaErrorCode::internalError, std::string(stream_errors::eventEncodingFailed));
  return std::move(*text);
}

// Coordinates are passed on unchecked and unrounded; a non-finite one surfaces as the encoding
// error from encode().
std::string RoomEvent::tracks(const std::string& userID, const std::string& taskID,
                              const std::vector<RealtimePoint>& points, const RuntimeInfo& runtime) {
  TracksPayload payload{{}, userID, taskID};
  payload.tracks.reserve(points.size());
  for (const auto& point : points) payload.tracks.push_back({point.x, point.y});
  return encode(payload, runtime);
}

}  // namespace quva
