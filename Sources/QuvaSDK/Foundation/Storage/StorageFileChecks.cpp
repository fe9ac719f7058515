/*
 * Checks paths and lower-cases text independently of the locale. stat follows symbolic links, so a
 * link to a regular file passes, while a missing path fails.
 */
#include "QuvaSDK/Foundation/Storage/StorageFileChecks.h"

#include <sys/stat.h>

#include <algorithm>

namespace quva::storage_checks {

bool isRegularFile(const std::filesystem::path& path) {
  struct stat status {};
  return path.is_absolute() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string lowercasedAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace quva::storage_checks
