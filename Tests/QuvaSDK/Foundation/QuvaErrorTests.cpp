/*
 * Pins the SDK's error type: the names and order of its codes, the text shown for an error, the
 * wrapping of foreign exceptions, and equality. Foreign errors take two different routes here. The
 * formatter keeps the platform code in the text, while QuvaError::from keeps only a description
 * under internalError.
 */
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Errors/PlatformError.h"

#include <gtest/gtest.h>

namespace quva {
namespace {

using orvina::platform::PlatformError;

// Each code's numeric value is also its index in kAllQuvaErrorCodes, so inserting or reordering a
// code shifts the later ones and fails here.
TEST(QuvaErrorCodeTest, RawValuesInDeclarationOrder) {
  const std::vector<std::string_view> expected = {
      "INVALID_API_KEY", "INVALID_CONFIGURATION", "INTERNAL_ERROR", "NETWORK_ERROR",
      "API_ERROR", "SESSION_ERROR", "RTC_ERROR", "MEDIA_ERROR",
      "FRAME_INTERPOLATION_UNSUPPORTED", "CAMERA_PERMISSION_DENIED", "MICROPHONE_PERMISSION_DENIED", "UPLOAD_ERROR",
      "DOWNLOAD_ERROR", "UNSAFE_IMAGE", "CANCELLED", "TIMEOUT"};
  // The loop indexes both lists by the same i, so a size mismatch has to stop the test first.
  ASSERT_EQ(kAllQuvaErrorCodes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllQuvaErrorCodes[i]), i);
    EXPECT_EQ(rawValue(kAllQuvaErrorCodes[i]), expected[i]);
    EXPECT_EQ(quvaErrorCodeFromRawValue(expected[i]), kAllQuvaErrorCodes[i]);
  }
  // Lookup is case-sensitive: "TIMEOUT" is known, "timeout" is not.
  EXPECT_EQ(quvaErrorCodeFromRawValue("timeout"), std::nullopt);
  EXPECT_EQ(quvaErrorCodeFromRawValue(""), std::nullopt);
}

TEST(ErrorMessageFormatterTest, FormatsEveryKindOfError) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string expected;
  };
  // Optional parts appear when they are present, whatever their sign, so -7 is printed. Foreign
  // text is trimmed, a blank one is replaced by a fixed sentence, and an exception that carries no
  // platform code shows 0.
  const Case cases[] = {
      {"all fields", std::make_exception_ptr(QuvaError(QuvaErrorCode::apiError, "Session not found", 40401, 404)),
       "Session not found（API_ERROR，业务码 40401，HTTP 404）"},
      {"no optional fields",
       std::make_exception_ptr(QuvaError(QuvaErrorCode::invalidAPIKey, "API key cannot be empty")),
       "API key cannot be empty（INVALID_API_KEY）"},
      {"http status only",
       std::make_exception_ptr(QuvaError(QuvaErrorCode::apiError, "Bad gateway", std::nullopt, 502)),
       "Bad gateway（API_ERROR，HTTP 502）"},
      {"negative api code", std::make_exception_ptr(QuvaError(QuvaErrorCode::apiError, "m", -7)),
       "m（API_ERROR，业务码 -7）"},
      {"foreign with text", std::make_exception_ptr(PlatformError("curl", -1001, "  The request timed out.\n")),
       "The request timed out.（平台错误码：-1001）"},
      {"foreign blank", std::make_exception_ptr(PlatformError("posix", 5, " \n ")), "平台请求失败（平台错误码：5）"},
      {"plain std exception", std::make_exception_ptr(std::runtime_error("boom")), "boom（平台错误码：0）"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessageFormatter::format(c.error), c.expected) << c.name;
}

TEST(QuvaErrorTest, FromKeepsOwnErrorsAndWrapsForeignOnes) {
  const QuvaError own(QuvaErrorCode::sessionError, "gone", 1, 410);
  EXPECT_EQ(QuvaError::from(std::make_exception_ptr(own)), own);

  const auto wrapped = QuvaError::from(PlatformError("curl", 28, "  Timeout was reached \n"));
  // The domain "curl" and the code 28 are dropped; only the trimmed description survives.
  EXPECT_EQ(wrapped, QuvaError(QuvaErrorCode::internalError, "Timeout was reached"));
  EXPECT_EQ(QuvaError::from(wrapped), wrapped);  // twice is the same as once

  // Blank description: the debug rendering, untrimmed.
  EXPECT_EQ(QuvaError::from(PlatformError("posix", 5, "  ")).message(), "posix error 5");
}

// Code that must tell cancellation from failure has to check for it before calling from, because
// the result is internalError and not the cancelled code.
TEST(QuvaErrorTest, CancellationIsNotRecognisedByFrom) {
  std::exception_ptr cancellation;
  try {
    orvina::platform::throwCancelled();
  } catch (...) {
    cancellation = std::current_exception();
  }
  const auto wrapped = QuvaError::from(cancellation);
  EXPECT_EQ(wrapped.code(), QuvaErrorCode::internalError);
  EXPECT_FALSE(wrapped.message().empty());
}

// An absent API code differs from a present 0, so a and b are unequal although both carry the same
// code and message.
TEST(QuvaErrorTest, EqualityComparesPresenceOfOptionalFields) {
  const QuvaError a(QuvaErrorCode::apiError, "m");
  const QuvaError b(QuvaErrorCode::apiError, "m", 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(b, QuvaError(QuvaErrorCode::apiError, "m", 0));
  EXPECT_NE(a, QuvaError(QuvaErrorCode::apiError, "m", std::nullopt, 200));
  EXPECT_EQ(a.errorDescription(), "m");
  EXPECT_STREQ(a.what(), "m");
}

}  // namespace
}  // namespace quva
