#pragma once

#include "Platform/Json/JsonText.h"

#include <mutex>
#include <string_view>

namespace orvina::video {

// The writer of the host channel: one JSON object per line, keys sorted, compact. Thread-safe:
// one mutex serialises whole lines from the main thread, the frame queues and the SDK's callbacks,
// so lines never interleave. Never fails towards its callers; a line that cannot be written is lost.
class NativeControlOutput {
 public:
  // Writes to `fd`: standard output in the program, a pipe in tests.
  explicit NativeControlOutput(int fd);
  NativeControlOutput(const NativeControlOutput&) = delete;
  NativeControlOutput& operator=(const NativeControlOutput&) = delete;

  // An object that is not writable JSON (a non-finite number, text that is not UTF-8) is dropped.
  // The line feed follows only when the object's bytes were all written.
  void send(const json::Json& object);

  // Sends `fields` with "event": "report" and "type": `type` added.
  void report(std::string_view type, json::Json fields);

 private:
  int fd_;
  std::mutex lock_;
};

}  // namespace orvina::video
