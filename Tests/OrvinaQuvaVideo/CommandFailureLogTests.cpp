// The standard-error line of a failed command: the action, the failure's kind and text on one line,
// without a secret.

#include "OrvinaQuvaVideo/Host/CommandFailureLog.h"
#include "OrvinaQuvaVideo/Host/NativeVideoError.h"
#include "OrvinaQuvaVideo/Output/MediaFailure.h"
#include "Platform/Errors/PlatformError.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace orvina::video {
namespace {

using quva::QuvaError;
using quva::QuvaErrorCode;

template <class Failure>
std::exception_ptr thrown(Failure failure) {
  return std::make_exception_ptr(std::move(failure));
}

TEST(CommandFailureLogTest, NamesTheActionAndTheFailuresKindAndTextWithoutASecret) {
  const std::string roomToken = "v1.1767225600.q8Zx-3kR_p0aLmN4tY7wVg.1hD6S_2mB0x9Zr4TqL8cVn7Ye3WuKa5Pj0Xs1Qd2Fg";
  const auto invalid = thrown(NativeVideoFailure(NativeVideoError::invalidCommand));
  struct Case {
    const char* name;
    std::string action;
    std::exception_ptr failure;
    std::string apiKey;
    std::string line;
  };
  const Case cases[] = {
      {"own kind with a detail", "nope", thrown(NativeVideoFailure(NativeVideoError::invalidCommand, "unknown action")),
       "", R"(Command "nope" failed (invalidCommand): unknown action)"},
      {"own kind alone", "reference", thrown(NativeVideoFailure(NativeVideoError::unavailable)), "",
       R"(Command "reference" failed (unavailable))"},
      {"the service's verdict", "start", thrown(QuvaError(QuvaErrorCode::apiError, "Invalid API key", 401, 401)),
       "hk-0123456789", R"(Command "start" failed (API_ERROR): Invalid API key (API code 401, HTTP 401))"},
      {"a verdict that repeats the key, trimmed as the client uses it", "start",
       thrown(QuvaError(QuvaErrorCode::apiError, "key hk-0123456789 is not valid", std::nullopt, 403)),
       " hk-0123456789 ", R"(Command "start" failed (API_ERROR): key <redacted> is not valid (HTTP 403))"},
      {"tokens, signed parameters and a URL's password", "reference",
       thrown(QuvaError(QuvaErrorCode::uploadError,
                        "join " + roomToken + " put https://ann:pa55@b.example/r.png?x-cos-security-token=t0k&n=1")),
       "",
       R"(Command "reference" failed (UPLOAD_ERROR): join <redacted> put )"
       R"(https://<redacted>@b.example/r.png?x-cos-security-token=<redacted>&n=1)"},
      {"credential members in a quoted body", "start",
       thrown(QuvaError(QuvaErrorCode::apiError, R"(bad {"tmpSecretKey":"s3cr3t","n":1})")), "",
       R"(Command "start" failed (API_ERROR): bad {"tmpSecretKey":"<redacted>","n":1})"},
      {"the virtual camera", "output-configure", thrown(MediaFailure(media_failure::kNotRegistered)), "",
       R"(Command "output-configure" failed (virtual camera): camera_not_registered)"},
      {"a platform error", "camera-preview-start",
       thrown(platform::PlatformError("posix", 13, "open /dev/video7: Permission denied")), "",
       R"(Command "camera-preview-start" failed (posix 13): open /dev/video7: Permission denied)"},
      {"any other exception, on one line", "start", thrown(std::runtime_error("first\nsecond\tthird")), "",
       R"(Command "start" failed (exception): first second third)"},
      {"not an exception", "stop", thrown(42), "", R"(Command "stop" failed (unknown))"},
      {"an action with a line break", "a\nb", invalid, "", R"(Command "a\nb" failed (invalidCommand))"},
      {"a long action is cut", std::string(100, 'x'), invalid, "",
       "Command \"" + std::string(64, 'x') + "…\" failed (invalidCommand)"},
      // The host may place anything in "action": what it sends there is redacted as the text is.
      {"a key the host sent, as the action", " hk-0123456789", invalid, "hk-0123456789",
       R"(Command " <redacted>" failed (invalidCommand))"},
      {"a token as the action", roomToken, invalid, "", R"(Command "<redacted>" failed (invalidCommand))"},
      {"a credential member in the action", R"({"apiKey":"s3cr3t-key"})", invalid, "",
       R"(Command "{\"apiKey\":\"<redacted>\"}" failed (invalidCommand))"},
      {"a URL's password in the action", "https://ann:pa55@b.example/x", invalid, "",
       R"(Command "https://<redacted>@b.example/x" failed (invalidCommand))"},
      {"a key that the cut would split", std::string(60, 'x') + "hk-0123456789", invalid, "hk-0123456789",
       "Command \"" + std::string(60, 'x') + "<red…\" failed (invalidCommand)"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandFailureText(c.action, c.failure, {c.apiKey}), c.line) << c.name;
}

}  // namespace
}  // namespace orvina::video
