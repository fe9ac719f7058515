#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::platform {

// A setting that is present but unusable; the message names the variable and what is wrong.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SettingsReading;

// The implementer's settings, read once from environment variables (README, "Settings").
struct Settings {
  std::string chinaApiBaseUrl;           // QUVA_API_BASE_URL_CHINA
  std::string globalApiBaseUrl;          // QUVA_API_BASE_URL_GLOBAL
  std::string globalRealtimeApiBaseUrl;  // QUVA_API_BASE_URL_GLOBAL_REALTIME
  std::optional<std::filesystem::path> extraCaFile;  // QUVA_EXTRA_CA_FILE
  std::string rtcAppId;                  // QUVA_RTC_APP_ID, 32 lower-case hexadecimal digits
  std::string roomHubAddress;            // QUVA_ROOM_HUB, "host:port"
  bool syntheticCamera = false;          // QUVA_SYNTHETIC_CAMERA, "1"/"true" or "0"/"false"
  std::filesystem::path userDefaultsFile;  // QUVA_USER_DEFAULTS_FILE (the quality history lives here)
  std::string storageDomainSuffix;       // QUVA_STORAGE_DOMAIN_SUFFIX, host name ending default bucket addresses
  std::chrono::seconds storagePutTimeLimit{120};  // QUVA_STORAGE_PUT_TIMEOUT_SECONDS, 1 to 3600

  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  // Reads every setting through `lookup` (the process environment unless given); throws
  // SettingsError for a value that cannot be used.
  static Settings fromEnvironment(const Lookup& lookup = {});
  // The same, without throwing: an unusable setting keeps its default and is listed.
  static SettingsReading read(const Lookup& lookup = {});

  // The settings of this process, read on first use.
  static const Settings& current();
};

// An address as "host:port" gives it (QUVA_ROOM_HUB): an IP address, not a name, and a port.
struct HostPort {
  std::string host;  // IPv4 dotted, or IPv6 without brackets
  std::uint16_t port = 0;
};

// The address `text` names: split at the last colon, an IP address before it and a port from 1 to
// 65535 after it; none for anything else. The one reading of the room hub's address, by the settings
// and by the engine that connects to it.
std::optional<HostPort> parseHostPort(std::string_view text);

// One setting that is present but unusable.
struct SettingsProblem {
  std::string variable;  // for example "QUVA_API_BASE_URL_CHINA"
  std::string message;   // names the variable and what is wrong with its value
  friend bool operator==(const SettingsProblem&, const SettingsProblem&) = default;
};

// Every setting, with the defaults standing in for the unusable ones, and what made them unusable
// in the order the variables are read.
struct SettingsReading {
  Settings settings;
  std::vector<SettingsProblem> problems;

  bool unusable(std::string_view variable) const;
};

}  // namespace orvina::platform
