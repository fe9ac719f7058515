#pragma once

#include "Platform/Json/JsonText.h"

#include <mutex>

namespace orvina::relay {

// The relay's output channel: one newline-delimited JSON object per send, keys sorted, on standard
// output. Thread-safe: one mutex serialises whole lines, so concurrent senders never interleave.
class ProtocolOutput {
 public:
  // Writes to `fd`; the process-wide channel writes to standard output.
  explicit ProtocolOutput(int fd) : fd_(fd) {}
  ProtocolOutput(const ProtocolOutput&) = delete;
  ProtocolOutput& operator=(const ProtocolOutput&) = delete;

  // The process-wide channel on standard output, created on first use.
  static ProtocolOutput& shared();

  // Writes `message` as compact JSON followed by one line feed. A value that cannot be serialised
  // (a non-finite number, text that is not UTF-8) writes nothing. Callers never learn whether the
  // write reached the reader.
  void send(const json::Json& message);

 private:
  int fd_;
  std::mutex lock_;
};

}  // namespace orvina::relay
