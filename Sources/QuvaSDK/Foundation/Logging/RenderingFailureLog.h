#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quva {

// One error record of category "Render": the title, then "└─ " with the reason label and the
// error's localized description (a platform error's own text, untrimmed). Titles: RenderLogTitles.h.
void logRenderingFailure(std::string_view title, const std::exception& error);
std::string renderingFailureText(std::string_view title, const std::exception& error);

}  // namespace quva
