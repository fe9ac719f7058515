// The bot's schema check against the texts the SDK's own encoder writes, and against those texts
// broken one rule at a time.

#include "QuvaEmulator/RoomEventCheck.h"

#include "QuvaSDK/Stream/RoomEvent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace orvina::emulator {
namespace {

using quva::RoomEvent;
using Json = nlohmann::json;

// Each payload below is encoded for this user and the check is told to expect it, so changing
// `user_id` alone is enough to break a text.
constexpr std::string_view kUser = "quva-user-1";

quva::RealtimeVideoFormat format() {
  quva::RealtimeVideoFormat f;
  f.width = 640;
  f.height = 360;
  f.fps = 24;
  return f;
}

// A start text that passes the check with the optional parts filled in: a 720 x 1280 target size
// and a reference picture. The cases on `params` start from it, so it has to stay valid, or they
// would fail for a reason other than their own edit.
std::string start() {
  const quva::RealtimeContext context("prompt", "https://cdn.example/ref.png");
  return RoomEvent::encode(RoomEvent::StartPayload{
      RoomEvent::GenerationParameters::forStart(format(), quva::RealtimeSize{720, 1280}, context, true, true),
      std::string(kUser), "task-1"});
}

// Parses `text`, lets `change` edit the tree and writes it out again. The result is still
// well-formed JSON, so a rejection comes from the edited rule and not from the syntax. `text` must
// itself be JSON, since `parse` throws otherwise; the "not JSON" case is therefore a plain
// literal.
std::string changed(const std::string& text, const std::function<void(Json&)>& change) {
  Json json = Json::parse(text);
  change(json);
  return json.dump();
}

TEST(RoomEventCheckTest, EncoderTextsPassAndEachBrokenRuleIsNamed) {
  const std::string user(kUser);
  const std::string stop = RoomEvent::encode(RoomEvent::StopPayload{user, "task-1"});
  const std::string heartbeat = RoomEvent::encode(RoomEvent::HeartbeatPayload{user});
  const std::string tracks = RoomEvent::tracks(user, "task-1", {{0.25, 0.5}});
  // Start appears with and without a target size, because both forms must pass. The condition
  // change carries no target size, which one of the broken cases relies on.
  const std::string valid[] = {
      start(),
      RoomEvent::encode(RoomEvent::StartPayload{
          RoomEvent::GenerationParameters::forStart(format(), std::nullopt, quva::RealtimeContext("p"), false, false),
          user, "task-1"}),
      RoomEvent::encode(RoomEvent::ChangeConditionPayload{
          RoomEvent::GenerationParameters::forConditionChange(format(), quva::RealtimeContext("p", "https://x/y"),
                                                              false, true),
          user, "task-1"}),
      RoomEvent::encode(
          RoomEvent::ChangeTargetSizePayload{RoomEvent::TargetSizeParameters::make({480, 270}), user, "task-1"}),
      stop,
      heartbeat,
      tracks,
  };
  for (const auto& text : valid) EXPECT_EQ(roomEventViolation(text, kUser), std::nullopt) << text;

  // Apart from the first, each case is a valid text with one edit. "condition with a target" only
  // renames the event of a start text: its 720 x 1280 target stays behind, which a condition
  // change may not carry. Braced pairs such as `{1, 360}` become JSON arrays, because their first
  // element is not a string.
  const struct {
    const char* name;
    std::string text;
  } broken[] = {
      {"not JSON", "{\"event\":"},
      {"unknown event", changed(stop, [](Json& j) { j["event"] = "pause"; })},
      {"another user", changed(stop, [](Json& j) { j["user_id"] = "someone"; })},
      {"session_uid differs", changed(stop, [](Json& j) { j["session_uid"] = "task-2"; })},
      {"heartbeat with a uid", changed(heartbeat, [](Json& j) { j["uid"] = "task-1"; })},
      {"no runtime", changed(stop, [](Json& j) { j.erase("runtime"); })},
      {"runtime number", changed(stop, [](Json& j) { j["runtime"]["os_version"] = 14; })},
      {"runtime extra key", changed(stop, [](Json& j) { j["runtime"]["arch"] = "x86_64"; })},
      {"model", changed(start(), [](Json& j) { j["params"]["model"] = "fast"; })},
      {"mirror", changed(start(), [](Json& j) { j["params"]["mirror"] = true; })},
      {"padding", changed(start(), [](Json& j) { j["params"]["padding"] = "fill"; })},
      {"min_bitrate", changed(start(), [](Json& j) { j["params"]["min_bitrate"] = 400; })},
      {"max_bitrate", changed(start(), [](Json& j) { j["params"]["max_bitrate"] = 12000; })},
      {"start without mirror", changed(start(), [](Json& j) { j["params"].erase("mirror"); })},
      {"size of one", changed(start(), [](Json& j) { j["params"]["size"] = {1, 360}; })},
      {"fractional size", changed(start(), [](Json& j) { j["params"]["target_size"] = {720.5, 1280}; })},
      {"condition with a target",
       changed(start(), [](Json& j) { j["event"] = "change_condition"; })},
      {"tracks of one number", changed(tracks, [](Json& j) { j["tracks"] = {{0.5}}; })},
  };
  // Asks only that some violation is reported, not how it is worded; the case name tells which
  // edit slipped through.
  for (const auto& c : broken) {
    EXPECT_NE(roomEventViolation(c.text, kUser), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace orvina::emulator
