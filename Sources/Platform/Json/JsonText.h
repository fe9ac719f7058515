#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvina::json {

using Json = nlohmann::json;                // objects keep their keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep their insertion order

struct WriteOptions {
  // Writes "/" as "\/", as the platform JSON writers of some peers do.
  bool escapeSlashes = false;
};

// Why `value` cannot be written faithfully: the first non-finite number or string (or key) that is
// not valid UTF-8, with its JSON pointer; none when it can be written.
std::optional<std::string> unwritableReason(const Json& value);
std::optional<std::string> unwritableReason(const OrderedJson& value);

// Compact JSON text (no spaces), keys in the order of the value's object type. Returns none (and
// the reason in `error`, when given) instead of writing null for a non-finite number or throwing on
// invalid UTF-8.
std::optional<std::string> write(const Json& value, WriteOptions options = {}, std::string* error = nullptr);
std::optional<std::string> write(const OrderedJson& value, WriteOptions options = {}, std::string* error = nullptr);

// Compact text with sorted keys, for values the program built itself from valid text and finite
// numbers; an unwritable value is a programming error and throws std::invalid_argument.
std::string dumpSorted(const Json& value);

// Deepest nesting parse() accepts: every walk over a parsed value (writing it back, redacting it)
// recurses once per level, so outside text must not choose the depth.
inline constexpr std::size_t kMaxParseDepth = 512;

// Parses text without throwing; none when it is not JSON (anything but white space after the value,
// a NUL byte included, makes it not JSON) or nests more than kMaxParseDepth arrays and objects.
// Time and memory are linear in the text, whatever its shape.
std::optional<Json> parse(std::string_view text);

// The string member `key` of an object, or none when absent or of another type.
std::optional<std::string> stringMember(const Json& object, std::string_view key);

}  // namespace orvina::json
