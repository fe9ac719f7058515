#pragma once

#include "Platform/Json/JsonText.h"

#include <optional>
#include <span>
#include <string>

namespace orvina::video {

// The program's entry: "--benchmark-frames" anywhere in the arguments runs the frame-channel
// benchmark, else "--self-test" the offline self test, else host mode. Returns the exit status.
// Runs on the calling (main) thread, which becomes the main io_context. `arguments` excludes the
// program name.
int runOrvinaQuvaVideo(std::span<const std::string> arguments);

// The benchmark's input: one line from `fd` (line end stripped) holding a JSON object of at most
// 8192 bytes; none for end of input, a longer line, or anything that is not a JSON object.
std::optional<json::Json> readBenchmarkInput(int fd);

}  // namespace orvina::video
