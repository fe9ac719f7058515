#pragma once

#include "QuvaSDK/Foundation/Runtime/QuvaEnvironment.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quva {

// Kinds of records, as flags: a record is written only when every flag of its own set is enabled.
struct QuvaLoggerOption {
  std::uint64_t rawValue = 0;

  static const QuvaLoggerOption business;
  static const QuvaLoggerOption performance;
  static const QuvaLoggerOption all;

  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool contains(QuvaLoggerOption other) const { return (rawValue & other.rawValue) == other.rawValue; }
  friend constexpr QuvaLoggerOption operator|(QuvaLoggerOption a, QuvaLoggerOption b) { return {a.rawValue | b.rawValue}; }
  friend constexpr QuvaLoggerOption operator&(QuvaLoggerOption a, QuvaLoggerOption b) { return {a.rawValue & b.rawValue}; }
  friend constexpr bool operator==(QuvaLoggerOption, QuvaLoggerOption) = default;
};

inline constexpr QuvaLoggerOption QuvaLoggerOption::business{1};
inline constexpr QuvaLoggerOption QuvaLoggerOption::performance{2};
inline constexpr QuvaLoggerOption QuvaLoggerOption::all{3};

// The process-wide logger settings, written only when an SDK client is created: the last client
// decides for every logger in the process. Thread-safe; the lock is held only to read or write.
class QuvaLoggerState {
 public:
  static QuvaLoggerState& shared();

  QuvaLoggerOption options() const;
  QuvaEnvironment environment() const;
  void update(QuvaLoggerOption options, QuvaEnvironment environment);

 private:
  QuvaLoggerState() = default;

  mutable std::mutex lock_;
  QuvaLoggerOption options_{};
  QuvaEnvironment storedEnvironment_ = QuvaEnvironment::china;
};

// One component's logger: writes records prefixed "[Quva][<category>] " to the process log sink,
// subsystem "ai.quva.QuvaSDK", category "QuvaSDK". Thread-safe.
class QuvaLogger {
 public:
  enum class Level { debug = 0, info = 1, warning = 2, error = 3 };

  explicit QuvaLogger(std::string category) : category_(std::move(category)) {}
  const std::string& category() const { return category_; }

  // `message` is called at most once, and only when the record passes the option gate, so callers
  // build their texts inside it.
  template <class Producer>
  void write(Level level, Producer&& message, QuvaLoggerOption option) const {
    if (!passes(option)) return;
    emit(level, formattedMessage(std::invoke(std::forward<Producer>(message))));
  }

  // The message with "[Quva][<category>] " before every line.
  std::string formattedMessage(std::string_view message) const;

 private:
  static bool passes(QuvaLoggerOption option);
  void emit(Level level, const std::string& formatted) const;

  std::string category_;
};

// A field label in both languages; the environment of the last client chooses which one is used.
struct LogLabel {
  std::string_view chinese;
  std::string_view english;

  // Reads the environment under the state's lock at the moment of the call.
  std::string_view current() const;
};

namespace log_labels {
inline constexpr LogLabel reason{"原因：", "Reason: "};
inline constexpr LogLabel duration{"耗时：", "Duration: "};
inline constexpr LogLabel errorCode{"错误码：", "Error Code: "};
inline constexpr LogLabel message{"信息：", "Message: "};
inline constexpr LogLabel errorDomain{"错误域：", "Error Domain: "};
inline constexpr LogLabel errorMessage{"错误信息：", "Error Message: "};
inline constexpr LogLabel type{"类型：", "Type: "};
inline constexpr LogLabel resolution{"分辨率：", "Resolution: "};
inline constexpr LogLabel size{"大小：", "Size: "};
inline constexpr LogLabel safetyCheck{"安全检测：", "Safety Check: "};
}  // namespace log_labels

// Builds the layout of a record: a title line, then one line per field, "├─ " before every field
// but the last and "└─ " before the last; no line feed after the last line.
class LogRecord {
 public:
  explicit LogRecord(std::string title) : title_(std::move(title)) {}

  // "<chinese> (<english>)".
  static std::string title(std::string_view chinese, std::string_view english);

  // A labelled field; the label's language is chosen now.
  LogRecord& field(const LogLabel& label, std::string_view value);
  // A field without a label.
  LogRecord& bare(std::string_view value);

  std::string text() const;

 private:
  std::string title_;
  std::vector<std::string> fields_;
};

}  // namespace quva
