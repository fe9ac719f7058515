#include "QuvaSDK/Foundation/Storage/StorageUploadLog.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Storage/StorageFormat.h"
#include "QuvaSDK/Foundation/Storage/StorageLogTitles.h"

#include "Platform/Errors/PlatformError.h"

namespace quva {

void logPutFailure(const std::exception& error, std::chrono::nanoseconds elapsed) {
  static const QuvaLogger logger("Storage");
  logger.write(
      QuvaLogger::Level::error,
      [&] {
        const auto info = orvina::platform::describeForeignError(error);
        return LogRecord(std::string(storage_log::kUploadFailed))
            .field(log_labels::errorDomain, info.domain)
            .field(log_labels::errorCode, std::to_string(info.code))
            .field(log_labels::errorMessage, localizedDescription(error))
            .field(log_labels::duration, storage_format::duration(elapsed))
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace quva
