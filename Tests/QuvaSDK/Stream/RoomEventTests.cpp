/*
 * Checks the JSON text that RoomEvent produces for room signals, and the values it refuses.
 * Parameters are built first by forStart, forConditionChange or make, then encode() joins them
 * with the user, the task and the runtime. The tests compare complete strings, so key order,
 * escaping and number format are part of what they fix. Size errors surface while parameters are
 * built, whereas text or numbers that JSON cannot hold fail only at encoding.
 */
#include "QuvaSDK/Stream/RoomEvent.h"

#include "QuvaSDK/Stream/StreamErrorMessages.h"
#include "Support/QuvaErrorExpectations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quva {
namespace {

using testing::expectQuvaError;

using Bitrates = std::pair<std::int64_t, std::int64_t>;

const RuntimeInfo kRuntime{"macos", "14.5", "1.1.0", "Mac14,2"};
// The same values as kRuntime in encoded form, with the keys in alphabetical order instead of
// field order. A change to one needs the same change to the other.
const std::string kRT = R"({"device_model":"Mac14,2","os_version":"14.5","platform":"macos","sdk_version":"1.1.0"})";

// Its sides are those of the 720x1280 target swapped, and both give a maximum bitrate of 1774. The
// two start cases therefore share their bitrates.
RealtimeVideoFormat format720p() {
  RealtimeVideoFormat f;
  f.width = 1280;
  f.height = 720;
  f.fps = 30;
  return f;
}

TEST(RoomEventTest, GoldenTexts) {
  const RealtimeContext context("a cat", "https://cdn.example/ref/1.png");
  // Texts are matched byte for byte: keys are sorted at every level and slashes in the URL are
  // escaped. The task ID is written twice, as uid and session_uid. Values that are absent, such as
  // target_size or ref_image_path in the second start, are left out and not written as null. A
  // condition change carries neither bitrates nor mirror.
  const struct {
    const char* name;
    RoomEvent::Payload payload;
    std::string text;
  } cases[] = {
      {"heartbeat", RoomEvent::HeartbeatPayload{"u-1"},
       R"({"event":"heartbeat","runtime":)" + kRT + R"(,"user_id":"u-1"})"},
      {"stop", RoomEvent::StopPayload{"u-1", "t-9"},
       R"({"event":"stop","runtime":)" + kRT + R"(,"session_uid":"t-9","uid":"t-9","user_id":"u-1"})"},
      {"start with a target",
       RoomEvent::StartPayload{
           RoomEvent::GenerationParameters::forStart(format720p(), RealtimeSize{720, 1280}, context, true, true), "u-1",
           "t-9"},
       R"({"event":"start","params":{"face_replace":true,"max_bitrate":1774,"min_bitrate":500,"mirror":false,)"
       R"("model":"default","padding":"contain","prompt":"a cat","ref_image_path":"https:\/\/cdn.example\/ref\/1.png",)"
       R"("size":[1280,720],"target_size":[720,1280]},"runtime":)" +
           kRT + R"(,"session_uid":"t-9","uid":"t-9","user_id":"u-1"})"},
      {"start without a target",
       RoomEvent::StartPayload{RoomEvent::GenerationParameters::forStart(format720p(), std::nullopt,
                                                                         RealtimeContext("p"), false, false),
                               "u-1", "t-9"},
       R"({"event":"start","params":{"face_replace":false,"max_bitrate":1774,"min_bitrate":500,"mirror":false,)"
       R"("model":"default","prompt":"p","size":[1280,720]},"runtime":)" +
           kRT + R"(,"session_uid":"t-9","uid":"t-9","user_id":"u-1"})"},
      {"change_condition",
       RoomEvent::ChangeConditionPayload{
           RoomEvent::GenerationParameters::forConditionChange(format720p(), context, true, true), "u-1", "t-9"},
       R"({"event":"change_condition","params":{"face_replace":true,"model":"default","padding":"contain",)"
       R"("prompt":"a cat","ref_image_path":"https:\/\/cdn.example\/ref\/1.png","size":[1280,720]},"runtime":)" +
           kRT + R"(,"session_uid":"t-9","uid":"t-9","user_id":"u-1"})"},
      {"change_target_size", RoomEvent::ChangeTargetSizePayload{RoomEvent::TargetSizeParameters::make({640, 360}), "u-1", "t-9"},
       R"({"event":"change_target_size","params":{"max_bitrate":624,"min_bitrate":500,"target_size":[640,360]},)"
       R"("runtime":)" +
           kRT + R"(,"session_uid":"t-9","uid":"t-9","user_id":"u-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoomEvent::encode(c.payload, kRuntime), c.text);
  }
  // Whole coordinates keep a fraction: {1, 0} is written as [1.0,0.0].
  EXPECT_EQ(RoomEvent::tracks("u-1", "t-9", {{0.25, 0.5}, {1, 0}}, kRuntime),
            R"({"event":"tracks","runtime":)" + kRT +
                R"(,"session_uid":"t-9","tracks":[[0.25,0.5],[1.0,0.0]],"uid":"t-9","user_id":"u-1"})");
  // The encoder accepts an empty list and writes []; leaving out an empty tracks message is the
  // work of RoomController.
  EXPECT_NE(RoomEvent::tracks("u", "t", {}, kRuntime).find(R"("tracks":[])"), std::string::npos);
}

TEST(RoomEventTest, DownlinkBitratesClampAndRefuseBadReturnSizes) {
  // The pair is minimum, then maximum. The minimum is 500 for these sizes, and the maximum is
  // computed from the size and then clamped to 500 through 10000.
  EXPECT_EQ(RoomEvent::downlinkBitrates({720, 1280}), Bitrates(500, 1774));
  EXPECT_EQ(RoomEvent::downlinkBitrates({320, 240}), Bitrates(500, 500));  // 318 -> 500
  EXPECT_EQ(RoomEvent::downlinkBitrates({4000, 4000}), Bitrates(500, 10000));  // 25204 -> 10000

  // In turn: a fraction, a side that is whole but too small, infinity, NaN, and 2^63, which is one
  // more than a signed 64-bit integer can hold and so must be refused before any conversion.
  const RealtimeSize bad[] = {{1.5, 720}, {1, 720}, {std::numeric_limits<double>::infinity(), 720},
                              {720, std::nan("")}, {9223372036854775808.0, 2}};
  for (const auto& size : bad) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    expectQuvaError([&] { RoomEvent::downlinkBitrates(size); }, QuvaErrorCode::invalidConfiguration,
                    stream_errors::invalidReturnDimensions);
    // The same refusal must come through a start with a bad target, even though its video format
    // is valid.
    expectQuvaError(
        [&] { RoomEvent::GenerationParameters::forStart(format720p(), size, RealtimeContext("p"), false, false); },
        QuvaErrorCode::invalidConfiguration, stream_errors::invalidReturnDimensions);
  }
}

TEST(RoomEventTest, UnwritableValuesFailTheEncoding) {
  expectQuvaError([] { RoomEvent::tracks("u", "t", {{std::nan(""), 0}}, kRuntime); }, QuvaErrorCode::internalError,
                  stream_errors::eventEncodingFailed);
  // Building the parameters does not look at the prompt's bytes, so this call succeeds and the
  // failure belongs to encode(). The space after the escape matters: a hex digit there would be
  // read as part of it.
  const auto params = RoomEvent::GenerationParameters::forStart(format720p(), std::nullopt,
                                                                RealtimeContext("bad \xff\xfe text"), false, false);
  expectQuvaError([&] { RoomEvent::encode(RoomEvent::StartPayload{params, "u", "t"}, kRuntime); },
                  QuvaErrorCode::internalError, stream_errors::eventEncodingFailed);
}

}  // namespace
}  // namespace quva
