// Requests to the emulator's REST API and object store as the HTTPS server hands them over. The
// input is the request in text form: a method line, a target line, header lines "name: value", an
// empty line, then the body. A credential is issued first, so that signed puts reach the checks.

#include "QuvaEmulator/EmulatorApi.h"
#include "QuvaEmulator/ObjectStore.h"

#include "Platform/Async/ManualClock.h"

#include <cstdint>
#include <string_view>

namespace {

using namespace orvina;

struct Emulated {
  static emulator::EmulatorApi::Options options() {
    emulator::EmulatorApi::Options made;
    made.apiKeys = {"emulator-key"};
    made.rtcAppId = "fuzz-app";
    made.roomTokenSecret = "fuzz-secret";
    made.storageEndpoint = "127.0.0.1:1";
    return made;
  }

  platform::ManualClock clock{platform::Clock::TimePoint{},
                              platform::Clock::WallTime{std::chrono::seconds(1'700'000'000)}};
  emulator::FailureSwitches switches;
  emulator::SessionRegistry sessions{clock, 4};
  emulator::ObjectStore store{"quva-emulator", switches, clock, true};
  emulator::EmulatorApi api{options(), sessions, store, switches, clock};
  Emulated() { store.issue({"AKIDfuzz", "fuzz-secret-key", "fuzz-token", "uploads/fuzz/"}); }
};

loopback::RecordedRequest requestFrom(std::string_view text) {
  loopback::RecordedRequest request;
  auto line = [&text]() {
    const auto end = std::min(text.find('\n'), text.size());
    const auto taken = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return std::string(taken);
  };
  request.method = line();
  request.target = line();
  for (std::string header = line(); !header.empty(); header = line()) {
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    const auto value = header.find_first_not_of(' ', colon + 1);
    request.headers.emplace_back(header.substr(0, colon), value == std::string::npos ? "" : header.substr(value));
  }
  request.body = std::string(text);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Emulated emulated;
  const auto request = requestFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  if (std::string_view(request.target).starts_with(emulator::EmulatorApi::kBasePath)) {
    emulated.api.handle(request);
  } else {
    emulated.store.handle(request);
  }
  return 0;
}
