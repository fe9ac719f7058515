// quva-emulator: the cloud service on loopback for demos and end-to-end tests. Prints one JSON line
// with its endpoints and the client settings on stdout, then serves until SIGINT or SIGTERM.

#include "QuvaEmulator/QuvaEmulator.h"

#include "Platform/Settings/Settings.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

constexpr std::string_view kUsage =
    "usage: quva-emulator [--api-key KEY]... [--fail SWITCH]... [--hub-port PORT] [--rtc-app-id ID] [--put-location]\n"
    "                    [--max-sessions N]\n";

// pipe() fills the read end first and the write end second. The array is global because a signal
// handler gets no context, and main fills it before installing the handler.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  // write() is async-signal-safe, unlike stream output or taking a mutex. The byte's value means
  // nothing; its arrival ends the wait in main.
  [[maybe_unused]] const auto written = ::write(stopPipe[1], &byte, 1);
}

int usageError(std::string_view problem) {
  std::cerr << "quva-emulator: " << problem << "\n" << kUsage;
  // Bad arguments exit with 2, failures to start with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orvina::emulator::EmulatorConfig config;
  config.rtcAppId = orvina::platform::Settings::current().rtcAppId;
  bool keysGiven = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view flag = argv[index];
    if (flag == "--help") {
      std::cerr << kUsage;
      return 0;
    }
    if (flag == "--put-location") {
      config.answerPutLocation = true;
      continue;
    }
    // Each option below takes a value, so flags without one must be handled above this check.
    if (index + 1 >= argc) return usageError("missing value after " + std::string(flag));
    const std::string value = argv[++index];
    if (flag == "--api-key") {
      // The first key given replaces those the config starts with; later ones add to it.
      if (!keysGiven) config.apiKeys.clear();
      keysGiven = true;
      config.apiKeys.insert(value);
    } else if (flag == "--fail") {
      const auto failure = orvina::emulator::failureSwitchFromName(value);
      if (!failure) return usageError("unknown failure switch " + value);
      config.failures.push_back(*failure);
    } else if (flag == "--hub-port") {
      try {
        const int port = std::stoi(value);
        if (port < 0 || port > 65535) return usageError("port out of range");
        config.hubPort = static_cast<std::uint16_t>(port);
      } catch (const std::exception&) {
        return usageError("invalid port " + value);
      }
    } else if (flag == "--max-sessions") {
      try {
        std::size_t used = 0;
        const auto count = std::stoul(value, &used);
        // stoul stops at the first non-digit, so the length check rejects 12x. It wraps -1 to a
        // huge number, which the upper bound rejects.
        if (used != value.size() || count < 1 || count > 10'000) return usageError("--max-sessions out of range");
        config.maxOpenSessions = count;
      } catch (const std::exception&) {
        return usageError("invalid session count " + value);
      }
    } else if (flag == "--rtc-app-id") {
      config.rtcAppId = value;
    } else {
      return usageError("unknown option " + std::string(flag));
    }
  }

  // Any thread may take the signal (runtimes start threads of their own before main), so the
  // handler only writes to a pipe that the main thread waits on.
  if (::pipe(stopPipe) != 0) {
    std::cerr << "quva-emulator: cannot create the stop pipe\n";
    return 1;
  }
  // The braces zero sa_flags, so SA_RESTART stays off and a signal taken on this thread interrupts
  // read() with EINTR.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  try {
    orvina::emulator::QuvaEmulator emulator(std::move(config));
    // endl flushes, so a parent reading through a pipe gets the line before the wait begins.
    std::cout << emulator.startupLine() << std::endl;
    char byte = 0;
    // Blocks until the handler's byte arrives. An interrupted read is retried and then finds that
    // byte; leaving the try block destroys the emulator.
    while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
  } catch (const std::exception& error) {
    std::cerr << "quva-emulator: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
