#pragma once

#include <string_view>

namespace orvina::video {

// The commit the program was configured from: 40 lower-case hexadecimal digits (zeros outside a
// git checkout).
std::string_view sdkBuildCommit();

}  // namespace orvina::video
