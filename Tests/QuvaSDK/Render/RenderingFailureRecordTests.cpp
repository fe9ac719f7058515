// The rendering failure record shared by the views, the camera preview presenter, the RTC manager's
// preview binding and the camera controller: every title in both label languages, the error's own
// description, and the option gate.

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/RenderingFailureLog.h"
#include "QuvaSDK/Foundation/RTC/RenderLogTitles.h"

#include "Support/ScopedLogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quva {
namespace {

using quva::testing::ScopedLogCapture;

// Logs every title once in each environment and compares the whole record. The heading is the same
// in both; only the label before the reason follows the environment.
TEST(RenderingFailureRecordTest, EveryTitleInBothLanguages) {
  struct Case {
    std::string_view title;
    const char* heading;
  };
  // The first three headings carry Chinese and English together, the last three English alone,
  // whatever the environment.
  const Case titles[] = {
      {render_log::kAttachViewFailed, "绑定视频视图失败 (Failed to Attach Video View)"},
      {render_log::kDetachViewFailed, "解除视频视图失败 (Failed to Detach Video View)"},
      {render_log::kDisplayLocalFrameFailed, "显示本地视频帧失败 (Failed to Display Local Video Frame)"},
      {render_log::kUpdateNativePreviewFailed, "Failed to update native camera preview"},
      {render_log::kBindNativePreviewFailed, "Failed to bind native camera preview"},
      {render_log::kDetachNativePreviewFailed, "Failed to detach native camera preview"},
  };
  struct Language {
    QuvaEnvironment environment;
    const char* reason;
  };
  const Language languages[] = {{QuvaEnvironment::china, "原因："}, {QuvaEnvironment::global, "Reason: "}};
  const QuvaError error(QuvaErrorCode::rtcError, "RTC engine is not initialized");

  for (const auto& language : languages) {
    for (const auto& c : titles) {
      // A fresh capture for each pair keeps earlier records out, so exactly one is expected.
      ScopedLogCapture capture(QuvaLoggerOption::business, language.environment);
      logRenderingFailure(c.title, error);
      const auto records = capture.sink->records();
      // Must stop the test on failure, because the lines below read records[0].
      ASSERT_EQ(records.size(), 1u) << c.heading;
      EXPECT_EQ(records[0].category, "QuvaSDK");
      EXPECT_EQ(records[0].type, orvina::platform::LogType::error);
      // Heading and reason form one record of two lines, each with its own prefix, not two
      // records.
      EXPECT_EQ(records[0].text, std::string("[Quva][Render] ") + c.heading + "\n[Quva][Render] └─ " + language.reason +
                                     "RTC engine is not initialized");
    }
  }
}

// The message ends in a space on purpose: the expected text keeps it, so the description is passed
// on untrimmed.
TEST(RenderingFailureRecordTest, APlatformErrorKeepsItsOwnDescription) {
  ScopedLogCapture capture(QuvaLoggerOption::business, QuvaEnvironment::global);
  logRenderingFailure(render_log::kBindNativePreviewFailed,
                                             std::runtime_error("canvas is gone "));
  EXPECT_EQ(capture.sink->texts(),
            std::vector<std::string>{"[Quva][Render] Failed to bind native camera preview\n"
                                     "[Quva][Render] └─ Reason: canvas is gone "});
}

// The same call that writes a record under the business option writes none when only performance
// is enabled.
TEST(RenderingFailureRecordTest, PerformanceRecordsAloneWriteNothing) {
  ScopedLogCapture capture(QuvaLoggerOption::performance, QuvaEnvironment::global);
  logRenderingFailure(render_log::kAttachViewFailed, std::runtime_error("x"));
  EXPECT_TRUE(capture.sink->texts().empty());
}

}  // namespace
}  // namespace quva
