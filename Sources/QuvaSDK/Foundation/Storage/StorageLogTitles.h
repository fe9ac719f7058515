#pragma once

#include "QuvaSDK/Foundation/Logging/QuvaLogger.h"

#include <string_view>

// Titles and the labels of their own of the storage records (category "Storage"); the labels they
// share with other areas sit in log_labels.
namespace quva::storage_log {

inline constexpr std::string_view kUploadStarted = "开始上传 (Upload Started)";
inline constexpr std::string_view kUploadCompleted = "上传完成 (Upload Completed)";
inline constexpr std::string_view kUploadFailed = "上传失败 (Upload Failed)";
inline constexpr LogLabel kUrl{"地址：", "URL: "};

}  // namespace quva::storage_log
