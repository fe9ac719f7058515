#include "Platform/Storage/KeyValueStore.h"

#include "Platform/Io/FileDescriptorIo.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Logging/LogSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvina::platform {
namespace {

void logStoreProblem(const std::string& text) {
  processLogSink()->write({"orvina.platform", "KeyValueStore", LogType::error, text});
}

}  // namespace

std::optional<nlohmann::json> InMemoryKeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool InMemoryKeyValueStore::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
  return true;
}

bool InMemoryKeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto it = values_.find(key); it != values_.end()) values_.erase(it);
  return true;
}

FileKeyValueStore::FileKeyValueStore(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = json::parse(buffer.str());
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
  } else {
    corruptFileAside_ = true;
    logStoreProblem("settings file " + file_.string() + " is not a JSON object; it will be kept as .corrupt");
  }
}

std::optional<nlohmann::json> FileKeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

bool FileKeyValueStore::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  return persistLocked();
}

bool FileKeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!values_.contains(key)) return true;
  values_.erase(std::string(key));
  return persistLocked();
}

bool FileKeyValueStore::persistLocked() {
  std::string error;
  const auto text = json::write(values_, {}, &error);
  if (!text) {
    logStoreProblem("cannot persist " + file_.string() + ": " + error);
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (corruptFileAside_) {
    std::filesystem::rename(file_, std::filesystem::path(file_.string() + ".corrupt"), ec);
    corruptFileAside_ = false;
  }
  // A fresh, exclusively created name per write: two writers never share a temporary file, and a
  // file or link planted under a predictable name is never followed.
  std::string temporary = file_.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    logStoreProblem("cannot write " + temporary + ": " + std::strerror(errno));
    return false;
  }
  const bool ok = writeAll(fd, text->data(), text->size()) && ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    logStoreProblem("cannot write " + file_.string() + ": " + std::strerror(ok ? errno : savedErrno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace orvina::platform
