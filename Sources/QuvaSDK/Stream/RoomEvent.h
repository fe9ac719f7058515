#pragma once

#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"
#include "QuvaSDK/Service/Realtime/RealtimeModels.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quva {

// The room events that steer the service's generation bot: one compact JSON object per event, keys
// sorted at every level, slashes written as "\/", the runtime information added as "runtime" and
// the task id repeated as "session_uid". Events flow one way; the SDK never parses one back.
// Values and pure functions; any thread.
struct RoomEvent {
  using Size = std::array<std::int64_t, 2>;  // [width, height]

  // The "params" of "start" and "change_condition"; an absent member is left out of the text.
  struct GenerationParameters {
    std::string model = "default";
    Size size{};
    std::optional<Size> targetSize;
    std::string prompt;
    std::optional<std::string> referencePath;
    std::optional<bool> mirror;
    bool faceRestoration = false;
    std::optional<std::string> padding;  // only ever "contain"
    std::optional<std::int64_t> minimumBitrate;
    std::optional<std::int64_t> maximumBitrate;

    // The parameters of "start": the stream's size, the target size when given (checked as a
    // return size), mirror false, both bitrates from downlinkBitrates() of the target size or, without
    // one, of the stream's size. Throws "Invalid return video dimensions" and the policy's errors.
    static GenerationParameters forStart(const RealtimeVideoFormat& videoFormat, std::optional<RealtimeSize> targetSize,
                                         const RealtimeContext& context, bool faceRestoration, bool paddingContain);
    // The parameters of "change_condition": never a target size, mirror or bitrates.
    static GenerationParameters forConditionChange(const RealtimeVideoFormat& videoFormat,
                                                   const RealtimeContext& context, bool faceRestoration,
                                                   bool paddingContain);
  };

  // The "params" of "change_target_size".
  struct TargetSizeParameters {
    Size targetSize{};
    std::int64_t minimumBitrate = 0;
    std::int64_t maximumBitrate = 0;
    // Throws as downlinkBitrates() does.
    static TargetSizeParameters make(RealtimeSize size);
  };

  struct StartPayload {
    GenerationParameters params;
    std::string userID;
    std::string taskID;
  };
  struct ChangeConditionPayload {
    GenerationParameters params;
    std::string userID;
    std::string taskID;
  };
  struct ChangeTargetSizePayload {
    TargetSizeParameters params;
    std::string userID;
    std::string taskID;
  };
  struct StopPayload {
    std::string userID;
    std::string taskID;
  };
  struct TracksPayload {
    std::vector<std::array<double, 2>> tracks;
    std::string userID;
    std::string taskID;
  };
  struct HeartbeatPayload {
    std::string userID;
  };
  using Payload = std::variant<StartPayload, ChangeConditionPayload, ChangeTargetSizePayload, StopPayload,
                               TracksPayload, HeartbeatPayload>;

  // The event's text. Throws QuvaError "INTERNAL_ERROR" "Failed to encode RTC room event" when a
  // number is not finite or a text is not UTF-8.
  static std::string encode(const Payload& payload, const RuntimeInfo& runtime = RuntimeInfo::current());
  // "tracks" with one [x, y] pair per point, in order.
  static std::string tracks(const std::string& userID, const std::string& taskID,
                            const std::vector<RealtimePoint>& points,
                            const RuntimeInfo& runtime = RuntimeInfo::current());
  // The downlink range announced for a return size: minimum 500, maximum the policy's maximum at
  // 24 fps clamped to 500...10000. Throws "INVALID_CONFIGURATION" "Invalid return video
  // dimensions" unless both sides are finite whole numbers from 2 to below 2^63.
  static std::pair<std::int64_t, std::int64_t> downlinkBitrates(RealtimeSize size);
};

}  // namespace quva
