/*
 * Feeds the settings reader a made-up environment and checks what it derives from it. Two ways of
 * reading are covered: fromEnvironment throws a SettingsError on an unusable value, while read
 * returns the settings together with a list of problems and keeps defaults for the values it could
 * not use. Both take a lookup function, so each test states exactly which variables are set. The
 * user defaults file depends on the home or configuration directory, and most tests that compare
 * against defaults therefore fix HOME.
 */
#include "Platform/Settings/Settings.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>

namespace orvina::platform {
namespace {

// The returned function owns the map, so it stays usable after the caller's argument is gone. A
// name not in the map gives nullopt, which stands for an unset variable and differs from one set
// to empty text.
Settings::Lookup lookupFrom(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsTest, DefaultsWhenNothingIsSet) {
  // HOME is given so that the expected file path does not depend on the account running the test.
  const auto settings = Settings::fromEnvironment(lookupFrom({{"HOME", "/home/u"}}));
  EXPECT_EQ(settings.chinaApiBaseUrl, "https://api.quva.cn/open/api/v1");
  EXPECT_EQ(settings.globalApiBaseUrl, "https://api.quva.ai/open/api/v1");
  EXPECT_EQ(settings.globalRealtimeApiBaseUrl, "https://realtime.quva.ai/open/api/v1");
  EXPECT_EQ(settings.extraCaFile, std::nullopt);
  EXPECT_FALSE(settings.syntheticCamera);
  EXPECT_EQ(settings.rtcAppId, "5f0c3e9a1b7d4a26c8e1f30b9d2a6c74");
  EXPECT_EQ(settings.userDefaultsFile, "/home/u/.config/orvina-quva-video/user-defaults.json");
  EXPECT_EQ(settings.storageDomainSuffix, "myqcloud.com");
  EXPECT_EQ(settings.storagePutTimeLimit, std::chrono::seconds(120));
}

TEST(SettingsTest, WithoutHomeVariablesUsesTheAccountsHomeNotASharedDirectory) {
  const auto settings = Settings::fromEnvironment(lookupFrom({}));
  // Asked for after the settings are read, because getpwuid returns a record in static storage
  // that another such call may overwrite. It is null when the user has no entry, hence the
  // assertion before pw_dir is read.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(settings.userDefaultsFile,
            std::filesystem::path(account->pw_dir) / ".config/orvina-quva-video/user-defaults.json");
}

TEST(SettingsTest, ReadsEveryVariable) {
  const auto settings = Settings::fromEnvironment(lookupFrom({
      {"QUVA_API_BASE_URL_CHINA", "https://127.0.0.1:8443/open/api/v1/"},
      {"QUVA_API_BASE_URL_GLOBAL", "https://127.0.0.1:8444/open/api/v1"},
      {"QUVA_API_BASE_URL_GLOBAL_REALTIME", "https://127.0.0.1:8445/open/api/v1"},
      {"QUVA_EXTRA_CA_FILE", "/tmp/ca.pem"},
      {"QUVA_RTC_APP_ID", "0123456789abcdef0123456789abcdef"},
      {"QUVA_ROOM_HUB", "127.0.0.1:9000"},
      {"QUVA_SYNTHETIC_CAMERA", "1"},
      {"XDG_CONFIG_HOME", "/xdg"},
      {"QUVA_STORAGE_DOMAIN_SUFFIX", "storage.example"},
      {"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "30"},
  }));
  EXPECT_EQ(settings.storageDomainSuffix, "storage.example");
  EXPECT_EQ(settings.storagePutTimeLimit, std::chrono::seconds(30));
  // The variable was given with a trailing slash, which is dropped so that paths can be appended
  // to each base URL in the same way.
  EXPECT_EQ(settings.chinaApiBaseUrl, "https://127.0.0.1:8443/open/api/v1");
  EXPECT_EQ(settings.globalRealtimeApiBaseUrl, "https://127.0.0.1:8445/open/api/v1");
  EXPECT_EQ(settings.extraCaFile, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(settings.rtcAppId, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(settings.roomHubAddress, "127.0.0.1:9000");
  EXPECT_TRUE(settings.syntheticCamera);
  // The configuration directory replaces the whole home-based part, so no ".config" appears in
  // this path.
  EXPECT_EQ(settings.userDefaultsFile, "/xdg/orvina-quva-video/user-defaults.json");
}

TEST(SettingsTest, RefusesUnusableValuesNamingTheVariable) {
  struct Case {
    const char* name;
    const char* value;
  };
  // Most values are near misses. The upper-case app id has the right length but the wrong case,
  // 3601 is one second over the limit, 65536 is one over the highest port, and "localhost" is a
  // name where an address is required.
  const Case cases[] = {
      {"QUVA_API_BASE_URL_CHINA", "http://plain.example/open/api/v1"},
      {"QUVA_API_BASE_URL_GLOBAL", "https://"},
      {"QUVA_SYNTHETIC_CAMERA", "yes"},
      {"QUVA_RTC_APP_ID", "0123456789ABCDEF0123456789ABCDEF"},
      {"QUVA_RTC_APP_ID", "quva"},
      {"QUVA_STORAGE_DOMAIN_SUFFIX", "evil.example/path"},
      {"QUVA_STORAGE_DOMAIN_SUFFIX", ".example"},
      {"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "0"},
      {"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "2m"},
      {"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "3601"},
      {"QUVA_ROOM_HUB", "nohost"},
      {"QUVA_ROOM_HUB", "localhost:47310"},
      {"QUVA_ROOM_HUB", "127.0.0.1:"},
      {"QUVA_ROOM_HUB", "127.0.0.1:0"},
      {"QUVA_ROOM_HUB", "127.0.0.1:65536"},
      {"QUVA_ROOM_HUB", "127.0.0.1:47310x"},
      {"QUVA_ROOM_HUB", ":47310"},
  };
  for (const auto& c : cases) {
    try {
      Settings::fromEnvironment(lookupFrom({{c.name, c.value}}));
      // Reached only when nothing was thrown. It records the failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << " accepted";
    } catch (const SettingsError& error) {
      // The text must name the variable, since it is what tells a user which of the settings to
      // correct.
      EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos);
    }
  }
}

// The room hub is reached by address: an IP address (IPv6 without brackets, as the engine splits at
// the last colon) and a port; no name is looked up.
TEST(SettingsTest, RoomHubIsAnAddressAndAPort) {
  // Splitting at the last colon makes "::1:65535" the host ::1 with port 65535, and "fe80::1:9000"
  // the host fe80::1 with port 9000. Ports 1 and 65535 are the two ends of the range.
  for (const char* hub : {"127.0.0.1:47310", "10.1.2.3:1", "::1:65535", "fe80::1:9000"}) {
    EXPECT_EQ(Settings::fromEnvironment(lookupFrom({{"HOME", "/home/u"}, {"QUVA_ROOM_HUB", hub}})).roomHubAddress, hub);
  }
  const auto reading = Settings::read(lookupFrom({{"HOME", "/home/u"}, {"QUVA_ROOM_HUB", "nohost"}}));
  // Fatal on a wrong count, because the next lines index the first problem.
  ASSERT_EQ(reading.problems.size(), 1u);
  EXPECT_EQ(reading.problems[0].message,
            "QUVA_ROOM_HUB must be \"host:port\" with an IP address as host and a port from 1 to 65535, got \"nohost\"");
  EXPECT_EQ(reading.settings.roomHubAddress, "127.0.0.1:47310") << "the default stands in";
}

// Without throwing, an unusable setting keeps its default and is named; the others are still read.
TEST(SettingsTest, ReadingListsEachUnusableSettingAndKeepsItsDefault) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"QUVA_API_BASE_URL_CHINA", "http://127.0.0.1:8443/open/api/v1"},
      {"QUVA_API_BASE_URL_GLOBAL_REALTIME", "realtime.example"},
      {"QUVA_SYNTHETIC_CAMERA", "yes"},
      {"QUVA_RTC_APP_ID", "quva"},
      {"QUVA_STORAGE_PUT_TIMEOUT_SECONDS", "0"},
  };
  // Read with the same HOME as the cases below, so a difference from these values can come only
  // from the variable under test.
  const auto defaults = Settings::fromEnvironment(lookupFrom({{"HOME", "/home/u"}}));
  for (const auto& c : cases) {
    // The hub gets a valid value other than its default, which shows that reading goes on past the
    // bad variable. The map holds one entry per name, so a case for QUVA_ROOM_HUB itself could not
    // be added to this list.
    const auto reading = Settings::read(lookupFrom({{"HOME", "/home/u"}, {"QUVA_ROOM_HUB", "127.0.0.1:9000"}, {c.name, c.value}}));
    ASSERT_EQ(reading.problems.size(), 1u) << c.name;
    EXPECT_EQ(reading.problems[0].variable, c.name);
    EXPECT_NE(reading.problems[0].message.find(c.name), std::string::npos) << reading.problems[0].message;
    EXPECT_TRUE(reading.unusable(c.name));
    EXPECT_EQ(reading.settings.roomHubAddress, "127.0.0.1:9000") << "the usable ones are read";
    // These hold in each case: a setting is at its default either because its variable was refused
    // or because it was not set.
    EXPECT_EQ(reading.settings.chinaApiBaseUrl, defaults.chinaApiBaseUrl);
    EXPECT_EQ(reading.settings.syntheticCamera, defaults.syntheticCamera);
    EXPECT_EQ(reading.settings.storagePutTimeLimit, defaults.storagePutTimeLimit);
  }
  // The lookup answers by name alone, so the order of the problems comes from the reader and not
  // from the order written here.
  const auto two = Settings::read(lookupFrom({{"HOME", "/home/u"}, {"QUVA_SYNTHETIC_CAMERA", "yes"}, {"QUVA_API_BASE_URL_GLOBAL", "ftp://x"}}));
  ASSERT_EQ(two.problems.size(), 2u);
  EXPECT_EQ(two.problems[0].variable, "QUVA_API_BASE_URL_GLOBAL") << "in the order the variables are read";
  EXPECT_EQ(two.problems[1].variable, "QUVA_SYNTHETIC_CAMERA");
}

}  // namespace
}  // namespace orvina::platform
