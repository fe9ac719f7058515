#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include "Platform/Logging/LogSink.h"

namespace quva {

QuvaLoggerState& QuvaLoggerState::shared() {
  static QuvaLoggerState state;
  return state;
}

QuvaLoggerOption QuvaLoggerState::options() const {
  std::lock_guard guard(lock_);
  return options_;
}

QuvaEnvironment QuvaLoggerState::environment() const {
  std::lock_guard guard(lock_);
  return storedEnvironment_;
}

void QuvaLoggerState::update(QuvaLoggerOption options, QuvaEnvironment environment) {
  std::lock_guard guard(lock_);
  options_ = options;
  storedEnvironment_ = environment;
}

bool QuvaLogger::passes(QuvaLoggerOption option) {
  if (option.isEmpty()) return false;
  return QuvaLoggerState::shared().options().contains(option);
}

std::string QuvaLogger::formattedMessage(std::string_view message) const {
  const std::string prefix = "[Quva][" + category_ + "] ";
  std::string out;
  out.reserve(message.size() + prefix.size());
  std::size_t start = 0;
  while (true) {
    const auto end = message.find('\n', start);
    out += prefix;
    out += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

void QuvaLogger::emit(Level level, const std::string& formatted) const {
  using orvina::platform::LogType;
  const LogType type = level == Level::debug  ? LogType::debug
                       : level == Level::info ? LogType::info
                                              : LogType::error;
  auto sink = orvina::platform::processLogSink();
  if (!sink->isEnabled(type)) return;
  sink->write({"ai.quva.QuvaSDK", "QuvaSDK", type, formatted});
}

std::string_view LogLabel::current() const {
  return QuvaLoggerState::shared().environment() == QuvaEnvironment::global ? english : chinese;
}

std::string LogRecord::title(std::string_view chinese, std::string_view english) {
  return std::string(chinese) + " (" + std::string(english) + ")";
}

LogRecord& LogRecord::field(const LogLabel& label, std::string_view value) {
  fields_.push_back(std::string(label.current()) + std::string(value));
  return *this;
}

LogRecord& LogRecord::bare(std::string_view value) {
  fields_.emplace_back(value);
  return *this;
}

std::string LogRecord::text() const {
  std::string out = title_;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    out += i + 1 == fields_.size() ? "\n└─ " : "\n├─ ";
    out += fields_[i];
  }
  return out;
}

}  // namespace quva
