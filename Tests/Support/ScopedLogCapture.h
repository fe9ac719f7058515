#pragma once

// Captures the process log and sets the SDK logger's options and label language for one test;
// restores the defaults (no sink, no options, china) when it goes.

#include "Platform/Logging/LogSink.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include <memory>

namespace quva::testing {

class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(QuvaLoggerOption options = {}, QuvaEnvironment environment = QuvaEnvironment::china) {
    orvina::platform::setProcessLogSink(sink);
    use(environment, options);
  }
  ~ScopedLogCapture() {
    QuvaLoggerState::shared().update({}, QuvaEnvironment::china);
    orvina::platform::setProcessLogSink(nullptr);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  void use(QuvaEnvironment environment, QuvaLoggerOption options) {
    QuvaLoggerState::shared().update(options, environment);
  }

  const std::shared_ptr<orvina::platform::CapturingLogSink> sink =
      std::make_shared<orvina::platform::CapturingLogSink>();
};

}  // namespace quva::testing
