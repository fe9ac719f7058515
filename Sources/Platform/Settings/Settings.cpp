/*
 * Turns environment variables into one Settings value, checking each text before it is used. The
 * read helpers share a pattern: an unset or empty variable gives the fallback, and an unusable one
 * throws SettingsError. Settings::read() catches those errors one variable at a time and lists
 * them beside the defaults, while fromEnvironment() runs the same reading and throws the first
 * listed problem. current() keeps the result of one successful fromEnvironment() for the life of
 * the process, so later changes to the environment go unseen there.
 */
#include "Platform/Settings/Settings.h"

#include <boost/asio/ip/address.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace orvina::platform {
namespace {

std::optional<std::string> environmentLookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string readHttpsBaseUrl(const Settings::Lookup& lookup, const char* name, std::string fallback) {
  auto value = lookup(name);
  if (!value || value->empty()) return fallback;
  if (!value->starts_with("https://") || value->size() == std::string_view("https://").size()) {
    throw SettingsError(std::string(name) + " must be an https URL, got \"" + *value + "\"");
  }
  while (value->size() > 1 && value->back() == '/') value->pop_back();
  return *value;
}

std::string readText(const Settings::Lookup& lookup, const char* name, std::string fallback) {
  auto value = lookup(name);
  return value && !value->empty() ? *value : fallback;
}

// The four spellings are matched exactly, so "TRUE" or "yes" throws instead of silently counting
// as off.
bool readSwitch(const Settings::Lookup& lookup, const char* name) {
  const auto value = lookup(name);
  if (!value || value->empty() || *value == "0" || *value == "false") return false;
  if (*value == "1" || *value == "true") return true;
  throw SettingsError(std::string(name) + " must be 1, true, 0 or false, got \"" + *value + "\"");
}

std::string readHostName(const Settings::Lookup& lookup, const char* name, std::string fallback) {
  auto value = readText(lookup, name, std::move(fallback));
  // front() and back() need a non-empty string, which readText() ensures as long as the fallback
  // is not empty. Refusing ".." keeps out empty labels, as in "a..b".
  const bool valid = value.front() != '.' && value.back() != '.' && value.find("..") == std::string::npos &&
                     std::all_of(value.begin(), value.end(), [](unsigned char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '-';
                     });
  if (!valid) throw SettingsError(std::string(name) + " must be a host name, got \"" + value + "\"");
  return value;
}

std::string readHostPort(const Settings::Lookup& lookup, const char* name, std::string fallback) {
  auto value = readText(lookup, name, std::move(fallback));
  // Parsed only to check it; the setting keeps the text, and whoever connects parses it again with
  // the same function.
  if (!parseHostPort(value)) {
    throw SettingsError(std::string(name) +
                        " must be \"host:port\" with an IP address as host and a port from 1 to 65535, got \"" + value +
                        "\"");
  }
  return value;
}

std::chrono::seconds readSeconds(const Settings::Lookup& lookup, const char* name, std::chrono::seconds fallback,
                                 std::chrono::seconds most) {
  const auto value = lookup(name);
  if (!value || value->empty()) return fallback;
  // Nine digits at most keep the value under 1000000000, so std::stol cannot overflow and throw
  // its own exception type. Anything else becomes 0, which the range check below turns into the
  // same SettingsError as a number out of range.
  const bool digits = value->size() <= 9 && std::all_of(value->begin(), value->end(), [](unsigned char c) {
    return c >= '0' && c <= '9';
  });
  const long seconds = digits ? std::stol(*value) : 0;
  if (seconds < 1 || seconds > most.count()) {
    throw SettingsError(std::string(name) + " must be a whole number of seconds from 1 to " +
                        std::to_string(most.count()) + ", got \"" + *value + "\"");
  }
  return std::chrono::seconds(seconds);
}

std::filesystem::path configDirectory(const Settings::Lookup& lookup) {
  // A relative XDG_CONFIG_HOME is passed over, not reported, and HOME is tried next. This value is
  // already the configuration directory, whereas the two home directories below still need
  // ".config" added.
  if (auto xdg = lookup("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = lookup("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  // No environment to go by: the account's own home, never a shared directory such as /tmp.
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr &&
                                                        account->pw_dir[0] == '/') {
    return std::filesystem::path(account->pw_dir) / ".config";
  }
  throw SettingsError("neither XDG_CONFIG_HOME nor HOME is set and the account has no home directory; set "
                      "QUVA_USER_DEFAULTS_FILE");
}

}  // namespace

std::optional<HostPort> parseHostPort(std::string_view text) {
  // The last colon, since an IPv6 address has colons of its own: "::1:47310" splits into "::1" and
  // 47310.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort address{std::string(text.substr(0, colon)), 0};
  boost::system::error_code error;
  boost::asio::ip::make_address(address.host, error);
  const auto digits = text.substr(colon + 1);
  // The port is a 16-bit field, so from_chars itself reports 65536 as out of range and accepts no
  // sign. Port 0 parses and has to be refused separately, as do leftovers such as "80x".
  const auto [end, parseError] = std::from_chars(digits.data(), digits.data() + digits.size(), address.port);
  if (error || parseError != std::errc{} || end != digits.data() + digits.size() || address.port == 0) {
    return std::nullopt;
  }
  return address;
}

SettingsReading Settings::read(const Lookup& given) {
  // The conditional makes a temporary Lookup, which this reference keeps alive until read()
  // returns; the lambdas below borrow it.
  const Lookup& lookup = given ? given : Lookup(environmentLookup);
  SettingsReading reading;
  Settings& settings = reading.settings;
  // Stores what `value` reads; an unusable value leaves the field at its default and is listed.
  const auto take = [&reading](const char* variable, auto& field, const auto& value) {
    try {
      // The field is assigned only after value() has returned, so a throw leaves the earlier
      // default untouched. Exceptions other than SettingsError pass through to the caller of
      // read().
      field = value();
    } catch (const SettingsError& problem) {
      reading.problems.push_back({variable, problem.what()});
    }
  };
  // Defaults go in before the matching take() calls, because each lambda passes the field's
  // present value as its fallback.
  settings.chinaApiBaseUrl = "https://api.quva.cn/open/api/v1";
  settings.globalApiBaseUrl = "https://api.quva.ai/open/api/v1";
  settings.globalRealtimeApiBaseUrl = "https://realtime.quva.ai/open/api/v1";
  take("QUVA_API_BASE_URL_CHINA", settings.chinaApiBaseUrl,
       [&] { return readHttpsBaseUrl(lookup, "QUVA_API_BASE_URL_CHINA", settings.chinaApiBaseUrl); });
  take("QUVA_API_BASE_URL_GLOBAL", settings.globalApiBaseUrl,
       [&] { return readHttpsBaseUrl(lookup, "QUVA_API_BASE_URL_GLOBAL", settings.globalApiBaseUrl); });
  take("QUVA_API_BASE_URL_GLOBAL_REALTIME", settings.globalRealtimeApiBaseUrl, [&] {
    return readHttpsBaseUrl(lookup, "QUVA_API_BASE_URL_GLOBAL_REALTIME", settings.globalRealtimeApiBaseUrl);
  });
  // Taken as given, without a check, so this variable never appears among the problems.
  if (auto ca = lookup("QUVA_EXTRA_CA_FILE"); ca && !ca->empty()) settings.extraCaFile = *ca;
  settings.rtcAppId = "5f0c3e9a1b7d4a26c8e1f30b9d2a6c74";
  take("QUVA_RTC_APP_ID", settings.rtcAppId, [&] {
    auto appId = readText(lookup, "QUVA_RTC_APP_ID", settings.rtcAppId);
    const bool hex = appId.size() == 32 && std::all_of(appId.begin(), appId.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) throw SettingsError("QUVA_RTC_APP_ID must be 32 lower-case hexadecimal digits, got \"" + appId + "\"");
    return appId;
  });
  settings.roomHubAddress = "127.0.0.1:47310";
  take("QUVA_ROOM_HUB", settings.roomHubAddress,
       [&] { return readHostPort(lookup, "QUVA_ROOM_HUB", settings.roomHubAddress); });
  take("QUVA_SYNTHETIC_CAMERA", settings.syntheticCamera, [&] { return readSwitch(lookup, "QUVA_SYNTHETIC_CAMERA"); });
  // configDirectory() is consulted only when the variable names no file. If it finds no home
  // either, its error is listed under this variable and the path stays empty.
  take("QUVA_USER_DEFAULTS_FILE", settings.userDefaultsFile, [&] {
    const auto file = lookup("QUVA_USER_DEFAULTS_FILE");
    return file && !file->empty() ? std::filesystem::path(*file)
                                  : configDirectory(lookup) / "orvina-quva-video" / "user-defaults.json";
  });
  settings.storageDomainSuffix = "myqcloud.com";
  take("QUVA_STORAGE_DOMAIN_SUFFIX", settings.storageDomainSuffix,
       [&] { return readHostName(lookup, "QUVA_STORAGE_DOMAIN_SUFFIX", settings.storageDomainSuffix); });
  // An unset variable takes the 120 given here, an unusable one keeps the field's initializer in
  // the header; the two must stay equal.
  take("QUVA_STORAGE_PUT_TIMEOUT_SECONDS", settings.storagePutTimeLimit, [&] {
    return readSeconds(lookup, "QUVA_STORAGE_PUT_TIMEOUT_SECONDS", std::chrono::seconds(120), std::chrono::seconds(3600));
  });
  return reading;
}

Settings Settings::fromEnvironment(const Lookup& lookup) {
  auto reading = read(lookup);
  // Problems are in reading order, so with several bad variables the message names only the
  // earliest.
  if (!reading.problems.empty()) throw SettingsError(reading.problems.front().message);
  // The move is spelled out because a member of a local variable is not moved implicitly on
  // return.
  return std::move(reading.settings);
}

bool SettingsReading::unusable(std::string_view variable) const {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const SettingsProblem& problem) { return problem.variable == variable; });
}

const Settings& Settings::current() {
  // Initialised once even when several threads arrive together. If fromEnvironment() throws,
  // nothing is stored and the next call reads again.
  static const Settings settings = fromEnvironment();
  return settings;
}

}  // namespace orvina::platform
