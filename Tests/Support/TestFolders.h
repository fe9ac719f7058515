#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvina::testing {

// An empty folder under the test's temporary folder, private to this process; emptied if it exists.
inline std::filesystem::path freshTestFolder(std::string_view name) {
  auto folder = std::filesystem::path(::testing::TempDir()) / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace orvina::testing
