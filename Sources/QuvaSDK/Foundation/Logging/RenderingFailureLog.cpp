#include "QuvaSDK/Foundation/Logging/RenderingFailureLog.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

namespace quva {

std::string renderingFailureText(std::string_view title, const std::exception& error) {
  return LogRecord(std::string(title)).field(log_labels::reason, localizedDescription(error)).text();
}

void logRenderingFailure(std::string_view title, const std::exception& error) {
  static const QuvaLogger logger("Render");
  logger.write(QuvaLogger::Level::error, [&] { return renderingFailureText(title, error); },
               QuvaLoggerOption::business);
}

}  // namespace quva
