/*
 * Judges the text of one room event and returns the first broken rule as a message, or none when
 * it passes. The event's name picks the exact key set, and only after that set matches are the
 * values read: user, task id, runtime, then params or tracks. That order matters, because the
 * later steps index members without asking whether they exist. The helpers keep no state.
 */
#include "QuvaEmulator/RoomEventCheck.h"

#include "Platform/Json/JsonText.h"

#include <nlohmann/json.hpp>

#include <set>

namespace orvina::emulator {

namespace {

using Json = nlohmann::json;
using Keys = std::set<std::string>;

// The keys of every object are compared as sets: order and compactness are the writer's business.
Keys keysOf(const Json& object) {
  Keys keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Missing keys are reported before stray ones, each group in sorted order, so the same event gives
// the same message every time. Callers make sure that `object` is a JSON object first.
std::optional<std::string> checkKeys(const Json& object, const Keys& required, const Keys& optional,
                                     std::string_view where) {
  const Keys keys = keysOf(object);
  for (const auto& key : required) {
    if (!keys.contains(key)) return std::string(where) + " lacks \"" + key + "\"";
  }
  for (const auto& key : keys) {
    if (!required.contains(key) && !optional.contains(key)) return std::string(where) + " has the stray key \"" + key + "\"";
  }
  return std::nullopt;
}

// Accepts only numbers stored as integers: [640, 2] passes, while [640, 1] and [640, 480.0] fail.
bool isSize(const Json& value) {
  if (!value.is_array() || value.size() != 2) return false;
  for (const auto& side : value) {
    if (!side.is_number_integer() || side.get<std::int64_t>() < 2) return false;
  }
  return true;
}

// Both ends belong to the range, and a float such as 500.0 is refused even though its value lies
// inside.
bool isIntegerIn(const Json& value, std::int64_t low, std::int64_t high) {
  if (!value.is_number_integer()) return false;
  const auto number = value.get<std::int64_t>();
  return number >= low && number <= high;
}

std::optional<std::string> checkRuntime(const Json& runtime) {
  if (!runtime.is_object()) return "\"runtime\" is not an object";
  // With no optional keys the set must match exactly, so the loop below only has to check types.
  if (auto bad = checkKeys(runtime, {"device_model", "os_version", "platform", "sdk_version"}, {}, "\"runtime\"")) {
    return bad;
  }
  for (const auto& [key, value] : runtime.items()) {
    if (!value.is_string()) return "\"runtime\" member \"" + key + "\" is not a string";
  }
  return std::nullopt;
}

// The members a params object holds, checked by name wherever they appear.
std::optional<std::string> checkParamMembers(const Json& params) {
  // Whether a key may or must be present was settled by checkKeys, so a name not listed here
  // counts as fine. Comparing a JSON value with a literal is false for another type, so a "mirror"
  // of 0 or "false" is refused without an exception. The range 500 to 500 allows just the one
  // value.
  for (const auto& [key, value] : params.items()) {
    const bool ok = key == "model"              ? value == "default"
                    : key == "size"             ? isSize(value)
                    : key == "target_size"      ? isSize(value)
                    : key == "prompt"           ? value.is_string()
                    : key == "ref_image_path"   ? value.is_string()
                    : key == "mirror"           ? value == false
                    : key == "face_replace"     ? value.is_boolean()
                    : key == "padding"          ? value == "contain"
                    : key == "min_bitrate"      ? isIntegerIn(value, 500, 500)
                    : key == "max_bitrate"      ? isIntegerIn(value, 500, 10000)
                                                : true;
    if (!ok) return "\"params\" member \"" + key + "\" has a value the service refuses";
  }
  return std::nullopt;
}

std::optional<std::string> checkParams(const std::string& event, const Json& params) {
  if (!params.is_object()) return "\"params\" is not an object";
  std::optional<std::string> bad;
  if (event == "start") {
    bad = checkKeys(params, {"face_replace", "max_bitrate", "min_bitrate", "mirror", "model", "prompt", "size"},
                    {"padding", "ref_image_path", "target_size"}, "\"params\"");
  } else if (event == "change_condition") {
    bad = checkKeys(params, {"face_replace", "model", "prompt", "size"}, {"padding", "ref_image_path"}, "\"params\"");
  } else {
    // This branch serves "change_target_size", the one other event whose key set includes
    // "params".
    bad = checkKeys(params, {"max_bitrate", "min_bitrate", "target_size"}, {}, "\"params\"");
  }
  // Values are looked at only once the keys fit, so a key fault hides any value fault.
  return bad ? bad : checkParamMembers(params);
}

std::optional<std::string> checkTracks(const Json& tracks) {
  if (!tracks.is_array()) return "\"tracks\" is not an array";
  for (const auto& point : tracks) {
    // The array and size tests must come before point[0] and point[1], which may not be indexed on
    // anything shorter. Floats are allowed here, unlike in sizes, and an empty list passes.
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
      return "\"tracks\" holds something other than pairs of numbers";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> roomEventViolation(std::string_view text, std::string_view userAccount) {
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return "not a JSON object";
  const Json& event = *parsed;
  const auto name = json::stringMember(event, "event");
  if (!name) return "no string \"event\"";

  const Keys common{"event", "runtime", "user_id"};
  const Keys task{"event", "runtime", "session_uid", "uid", "user_id"};
  std::optional<std::string> bad;
  if (*name == "heartbeat") {
    bad = checkKeys(event, common, {}, "the event");
  } else if (*name == "stop") {
    bad = checkKeys(event, task, {}, "the event");
  } else if (*name == "tracks") {
    Keys keys = task;
    keys.insert("tracks");
    bad = checkKeys(event, keys, {}, "the event");
  } else if (*name == "start" || *name == "change_condition" || *name == "change_target_size") {
    Keys keys = task;
    keys.insert("params");
    bad = checkKeys(event, keys, {}, "the event");
  } else {
    return "unknown event \"" + *name + "\"";
  }
  // Past this point every key of the event's set is known to exist; operator[] on a const object
  // has undefined behaviour for a missing key.
  if (bad) return bad;

  if (json::stringMember(event, "user_id") != userAccount) return "\"user_id\" is not the session's user";
  // A heartbeat is the one event without a task id. As "uid" is first shown to be a non-empty
  // string, equality proves the same of "session_uid".
  if (event.contains("uid")) {
    if (!event["uid"].is_string() || event["uid"].get<std::string>().empty()) return "\"uid\" is not a task id";
    if (event["session_uid"] != event["uid"]) return "\"session_uid\" differs from \"uid\"";
  }
  if (auto runtime = checkRuntime(event["runtime"])) return runtime;
  // No key set holds both "params" and "tracks", so returning here skips no check.
  if (event.contains("params")) return checkParams(*name, event["params"]);
  if (event.contains("tracks")) return checkTracks(event["tracks"]);
  return std::nullopt;
}

}  // namespace orvina::emulator
