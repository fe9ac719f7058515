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

  // Makes the write end's description non-blocking, as a host may hand it over.
  void makeWriteEndNonBlocking() { ::fcntl(writeEnd_, F_SETFL, ::fcntl(writeEnd_, F_GETFL) | O_NONBLOCK); }

  // Fills the pipe to the last byte with `filler` bytes, as a reader that stopped reading leaves it;
  // the write end's blocking mode is left as it was. Returns how many bytes went in.
  std::size_t fill(char filler = '#') {
    const int flags = ::fcntl(writeEnd_, F_GETFL);
    ::fcntl(writeEnd_, F_SETFL, flags | O_NONBLOCK);
    const std::string bytes(4096, filler);
    std::size_t filled = 0;
    for (std::size_t size = bytes.size(); size > 0; size /= 2) {
      for (ssize_t n; (n = ::write(writeEnd_, bytes.data(), size)) > 0;) filled += std::size_t(n);
    }
    ::fcntl(writeEnd_, F_SETFL, flags);
    return filled;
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
