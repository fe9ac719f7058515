#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::video {

// The host hears only "native_video_failed" for a failed command; the reason goes to standard error
// as one line: `Command "<action>" failed (<kind>): <text>`, without ": <text>" when the failure has
// none. The kind is a NativeVideoError case, a QuvaError code, "virtual camera", a platform error's
// domain and code, "exception" or "unknown". No secret appears, in the action as in the text: none
// of `keys` (the API keys the host has sent, compared trimmed) wherever it stands, and no token,
// credential member or parameter and URL password the log redaction finds by shape. Control
// characters become blanks; a long action name is cut once its secrets are out.
std::string commandFailureText(std::string_view action, const std::exception_ptr& failure,
                               const std::vector<std::string>& keys);

// Writes that line to the process log sink (standard error, never blocking). Never throws. Any thread.
void logCommandFailure(std::string_view action, const std::exception_ptr& failure,
                       const std::vector<std::string>& keys);

}  // namespace orvina::video
