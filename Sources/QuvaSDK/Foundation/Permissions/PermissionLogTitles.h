#pragma once

#include <string_view>

// Titles of the permission manager's records (category "Permission").
namespace quva::permission_log {

inline constexpr std::string_view kRequestFailed = "权限申请失败 (Permission Request Failed)";

}  // namespace quva::permission_log
