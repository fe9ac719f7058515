// The program's SDK under settings it cannot use: no client is made (so nothing reaches any
// endpoint), and the error names the setting.

#include "OrvinaQuvaVideo/Session/QuvaSessionSdk.h"
#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <gtest/gtest.h>

#include <map>

namespace orvina::video {
namespace {

// Builds the settings from the given map alone, not from the process's own environment, so a
// variable set on the test machine cannot change a case. A name the map lacks reads as unset
// (nullopt), which is distinct from an empty value.
platform::SettingsReading readingOf(std::map<std::string, std::string> values) {
  // emplace leaves a "HOME" that a case supplies itself untouched.
  values.emplace("HOME", "/nonexistent-home");
  // The lookup holds a reference to this function's parameter, so it must not be called after the
  // return.
  return platform::Settings::read([&values](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  });
}

TEST(SessionSdkSettingsTest, NoClientWhileASettingIsUnusable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string message;  // the whole message, or how it starts when `prefix`
    bool prefix = false;
  };
  // With two bad settings the message carries both complaints, joined by "; ", so reading may not
  // end at the first.
  const Case cases[] = {
      {"malformed endpoint",
       {{"QUVA_API_BASE_URL_CHINA", "http://127.0.0.1:8443/open/api/v1"}},
       "QUVA_API_BASE_URL_CHINA must be an https URL, got \"http://127.0.0.1:8443/open/api/v1\""},
      {"camera switch",
       {{"QUVA_SYNTHETIC_CAMERA", "yes"}},
       "QUVA_SYNTHETIC_CAMERA must be 1, true, 0 or false, got \"yes\""},
      {"two at once",
       {{"QUVA_RTC_APP_ID", "quva"}, {"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "0"}},
       "QUVA_RTC_APP_ID must be 32 lower-case hexadecimal digits, got \"quva\"; QUVA_STORAGE_PUT_TIMEOUT_SECONDS "
       "must be a whole number of seconds from 1 to 3600, got \"0\""},
      {"missing certificate file",
       {{"QUVA_EXTRA_CA_FILE", "/nonexistent/extra-ca.pem"}},
       "QUVA_EXTRA_CA_FILE cannot be used: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the SDK, so it is destroyed after it. Nothing runs this context: the error
    // has to come straight out of makeClient, not from a posted handler.
    boost::asio::io_context mainThread;
    QuvaSessionSdk sdk(mainThread, readingOf(c.environment));
    try {
      sdk.makeClient("key");
      ADD_FAILURE() << "a client was made";
    } catch (const quva::QuvaError& error) {
      // Another exception type would escape this handler and fail the test.
      EXPECT_EQ(error.code(), quva::QuvaErrorCode::invalidConfiguration);
      if (c.prefix) {
        EXPECT_TRUE(error.message().starts_with(c.message)) << error.message();
      } else {
        EXPECT_EQ(error.message(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace orvina::video
