/*
 * Works out the operating-system version and machine model that requests report.
 * RuntimeProbe::read does the system calls and file reads, while make turns a probe into values
 * without touching the machine, so a given probe yields the same result each time. Both values
 * fall back from one source to the next and end in a fixed text instead of an error.
 */
#include "QuvaSDK/Foundation/Runtime/RuntimeInfo.h"

#include "Platform/Text/Text.h"

#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace quva {
namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Leading "major[.minor[.patch]]" integers of a version text; none without a major number.
std::optional<std::string> parseVersion(std::string_view text) {
  long parts[3] = {0, 0, 0};
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    const auto [next, ec] = std::from_chars(cursor, end, parts[i]);
    // Text after the last number is ignored: "6.1.0-18-amd64" parses as 6, 1, 0 and stops at the
    // dash, giving "6.1". A missing or negative first number voids the parse, while a later one
    // counts as 0 and ends it, so "12.x" gives "12.0".
    if (ec != std::errc() || parts[i] < 0) {
      if (i == 0) return std::nullopt;
      parts[i] = 0;
      break;
    }
    cursor = next;
    if (cursor == end || *cursor != '.') break;
    ++cursor;
  }
  return formatOsVersion(parts[0], parts[1], parts[2]);
}

std::optional<std::string> osReleaseVersionId(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=".
    std::string value = line.substr(11);
    // The size test keeps a lone quote from being taken for both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first VERSION_ID line decides; later ones are not tried if it holds no number.
    return parseVersion(value);
  }
  return std::nullopt;
}

std::string readOsVersion(const RuntimeProbe& probe) {
  // The kernel release wins whenever it starts with a number, so os-release is consulted only when
  // uname failed or gave no usable text.
  if (probe.kernelRelease) {
    if (auto version = parseVersion(*probe.kernelRelease)) return *version;
  }
  if (probe.osReleaseText) {
    if (auto version = osReleaseVersionId(*probe.osReleaseText)) return *version;
  }
  return formatOsVersion(0, 0, 0);
}

std::string readDeviceModel(const RuntimeProbe& probe) {
  if (probe.dmiProductName && !probe.dmiProductName->empty()) {
    const auto& bytes = *probe.dmiProductName;
    // Cuts at the first NUL; without one, find returns npos and the whole text is kept. The loop
    // below then drops control bytes, among them a trailing newline.
    const auto model = orvina::text::toValidUtf8(std::string_view(bytes).substr(0, bytes.find('\0')));
    std::string clean;
    for (const char c : model) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte != 0x7F) clean.push_back(c);
    }
    return clean;
  }
  if (probe.unameMachine) return *probe.unameMachine;
  return "unknown";
}

}  // namespace

std::string formatOsVersion(long major, long minor, long patch) {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  if (patch >= 1) text += "." + std::to_string(patch);
  return text;
}

RuntimeProbe RuntimeProbe::read() {
  RuntimeProbe probe;
  struct utsname names {};
  if (::uname(&names) == 0) {
    probe.kernelRelease = names.release;
    probe.unameMachine = names.machine;
  }
  probe.osReleaseText = readFile("/etc/os-release");
  probe.dmiProductName = readFile("/sys/class/dmi/id/product_name");
  return probe;
}

RuntimeInfo RuntimeInfo::make(const RuntimeProbe& probe) {
  return {std::string(kRuntimePlatform), readOsVersion(probe), std::string(QuvaSDKInfo::version), readDeviceModel(probe)};
}

const RuntimeInfo& RuntimeInfo::current() {
  static const RuntimeInfo info = make(RuntimeProbe::read());
  return info;
}

nlohmann::ordered_json RuntimeInfo::toJson() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["platform"] = platform;
  object["os_version"] = osVersion;
  object["sdk_version"] = sdkVersion;
  object["device_model"] = deviceModel;
  return object;
}

}  // namespace quva
