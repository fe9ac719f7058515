/*
 * Writes the log records of an upload's start, completion and failure. Each function hands the
 * shared "Storage" logger a level, a lambda that builds the text and the business option; the two
 * closing records also carry the elapsed time in the same format.
 */
#include "QuvaSDK/Service/Storage/StorageRecords.h"

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"
#include "QuvaSDK/Foundation/Storage/StorageFormat.h"
#include "QuvaSDK/Foundation/Storage/StorageLogTitles.h"

namespace quva::storage_records {
namespace {


const QuvaLogger& logger() {
  // Created on the first record and shared by all three functions; the language makes this
  // initialisation thread-safe.
  static const QuvaLogger storage("Storage");
  return storage;
}

}  // namespace

void uploadStarted(std::string_view mediaType, std::string_view resolution, std::string_view size, bool checksSafety) {
  logger().write(
      QuvaLogger::Level::info,
      [&] {
        // The lambda captures the string views by reference, so it must not be kept beyond this
        // call.
        return LogRecord(std::string(storage_log::kUploadStarted))
            .field(log_labels::type, mediaType)
            .field(log_labels::resolution, resolution)
            .field(log_labels::size, size)
            .field(log_labels::safetyCheck, checksSafety ? "true" : "false")
            .text();
      },
      QuvaLoggerOption::business);
}

void uploadCompleted(std::string_view url, std::chrono::nanoseconds elapsed) {
  logger().write(
      QuvaLogger::Level::info,
      [&] {
        return LogRecord(std::string(storage_log::kUploadCompleted))
            .field(storage_log::kUrl, url)
            .field(log_labels::duration, storage_format::duration(elapsed))
            .text();
      },
      QuvaLoggerOption::business);
}

// Written at error level, unlike the other two, with both the raw error code and the message.
void uploadFailed(const QuvaError& error, std::chrono::nanoseconds elapsed) {
  logger().write(
      QuvaLogger::Level::error,
      [&] {
        return LogRecord(std::string(storage_log::kUploadFailed))
            .field(log_labels::errorCode, rawValue(error.code()))
            .field(log_labels::reason, error.message())
            .field(log_labels::duration, storage_format::duration(elapsed))
            .text();
      },
      QuvaLoggerOption::business);
}

}  // namespace quva::storage_records
