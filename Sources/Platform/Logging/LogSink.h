#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::platform {

// The types of the system log an entry is written with.
enum class LogType { debug, info, error };

struct LogEntry {
  std::string_view subsystem;
  std::string_view category;
  LogType type;
  std::string_view text;  // one record; may hold several lines
};

// Where diagnostics go. Thread-safe. Never standard output and never descriptor 3: those carry the
// programs' protocols.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool isEnabled(LogType type) const = 0;
  virtual void write(const LogEntry& entry) = 0;
};

// Writes each record to standard error with one write call that never blocks: when the reader of a
// pipe falls behind, the record is dropped and counted. Records longer than PIPE_BUF are cut so that
// each write is atomic and records of several threads never interleave.
class StderrLogSink final : public LogSink {
 public:
  // Uses `fd` (standard error unless given); a pipe is reopened without blocking, a socket is written
  // with MSG_DONTWAIT.
  explicit StderrLogSink(int fd = 2);
  ~StderrLogSink() override;
  StderrLogSink(const StderrLogSink&) = delete;
  StderrLogSink& operator=(const StderrLogSink&) = delete;

  bool isEnabled(LogType) const override { return true; }
  void write(const LogEntry& entry) override;
  std::uint64_t droppedCount() const;

 private:
  int fd_;
  bool ownsFd_ = false;
  bool pollBeforeWrite_ = false;
  bool sendWithoutBlocking_ = false;
  mutable std::mutex countMutex_;
  std::uint64_t dropped_ = 0;
};

// Keeps every entry: the test double.
class CapturingLogSink final : public LogSink {
 public:
  struct Record {
    std::string subsystem;
    std::string category;
    LogType type;
    std::string text;
  };

  bool isEnabled(LogType type) const override;
  void write(const LogEntry& entry) override;
  void setEnabled(LogType type, bool enabled);

  std::vector<Record> records() const;
  std::vector<std::string> texts() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  bool disabled_[3] = {false, false, false};
};

// The process's sink: a StderrLogSink until one is installed. Thread-safe.
std::shared_ptr<LogSink> processLogSink();
void setProcessLogSink(std::shared_ptr<LogSink> sink);

}  // namespace orvina::platform
