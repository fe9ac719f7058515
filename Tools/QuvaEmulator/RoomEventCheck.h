#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvina::emulator {

// Checks the text of one room event from a user against the wire schema the service accepts:
// the exact key set of each event (and of its "params" and "runtime"), "session_uid" equal to
// "uid", a "runtime" of four strings, "model" "default", "mirror" false, "padding" "contain" or
// absent, "min_bitrate" 500, "max_bitrate" from 500 to 10000, sizes as pairs of integers of at
// least 2, "tracks" as pairs of numbers, and "user_id" equal to `userAccount`. Returns the first
// rule broken, or none. Pure; any thread.
std::optional<std::string> roomEventViolation(std::string_view text, std::string_view userAccount);

}  // namespace orvina::emulator
