#pragma once

#include <filesystem>
#include <string>

namespace quva::storage_checks {

// An absolute path naming a regular file. Uploads read only these: a FIFO or a device such as
// /dev/zero would stream without end.
bool isRegularFile(const std::filesystem::path& path);

// ASCII letters lower-cased, every other byte kept.
std::string lowercasedAscii(std::string text);

}  // namespace quva::storage_checks
