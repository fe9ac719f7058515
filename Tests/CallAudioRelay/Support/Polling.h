#pragma once

#include <chrono>
#include <thread>

namespace orvina::relay::testing {

// Waits for a condition that another process or PipeWire's own threads bring about: a bounded poll,
// for the integration tests on a real daemon only.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace orvina::relay::testing
