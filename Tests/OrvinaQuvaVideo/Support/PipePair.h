#pragma once

// A pipe whose read end never blocks, for reading back what code under test wrote.

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace orvina::testing {

class PipePair {
 public:
  PipePair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    ::fcntl(readEnd_, F_SETFL, ::fcntl(readEnd_, F_GETFL) | O_NONBLOCK);
  }
  ~PipePair() {
    closeReadEnd();
    if (writeEnd_ >= 0) ::close(writeEnd_);
  }
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;

  int readEnd() const { return readEnd_; }
  int writeEnd() const { return writeEnd_; }
  void closeReadEnd() {
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }

  // Everything written so far.
  std::string readAvailable() {
    std::string text;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(readEnd_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, std::size_t(n));
    }
    return text;
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

}  // namespace orvina::testing
