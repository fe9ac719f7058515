#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <chrono>
#include <string_view>

// The storage service's records (category "Storage", option business), each built only when business
// records are on. Any thread.
namespace quva::storage_records {

// "开始上传 (Upload Started)", level info.
void uploadStarted(std::string_view mediaType, std::string_view resolution, std::string_view size, bool checksSafety);
// "上传完成 (Upload Completed)", level info.
void uploadCompleted(std::string_view url, std::chrono::nanoseconds elapsed);
// "上传失败 (Upload Failed)", level error: the error's code and message.
void uploadFailed(const QuvaError& error, std::chrono::nanoseconds elapsed);

}  // namespace quva::storage_records
