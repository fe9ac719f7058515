#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quva {

// Byte progress of a transfer: (completed bytes, total bytes), total 0 while unknown. Called on the
// transport's thread.
using ByteProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

// What an upload sends: bytes held in memory (shared, never copied on the way out) or a local file.
class StorageUploadSource {
 public:
  static StorageUploadSource data(std::string bytes) {
    return StorageUploadSource(std::make_shared<const std::string>(std::move(bytes)));
  }
  static StorageUploadSource file(std::filesystem::path path) { return StorageUploadSource(std::move(path)); }

  bool isData() const { return std::holds_alternative<std::shared_ptr<const std::string>>(value_); }
  // Only for a data source.
  const std::shared_ptr<const std::string>& bytes() const { return std::get<0>(value_); }
  // Only for a file source.
  const std::filesystem::path& path() const { return std::get<1>(value_); }

  friend bool operator==(const StorageUploadSource& a, const StorageUploadSource& b) {
    if (a.isData() != b.isData()) return false;
    return a.isData() ? *a.bytes() == *b.bytes() : a.path() == b.path();
  }

 private:
  explicit StorageUploadSource(std::shared_ptr<const std::string> bytes) : value_(std::move(bytes)) {}
  explicit StorageUploadSource(std::filesystem::path path) : value_(std::move(path)) {}
  std::variant<std::shared_ptr<const std::string>, std::filesystem::path> value_;
};

// A temporary credential for one upload. Never logged, never put into an error text.
struct StorageCredential {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;
  friend bool operator==(const StorageCredential&, const StorageCredential&) = default;
};

// The upload target the service handed out for one upload; the endpoint may be empty.
struct StorageConfiguration {
  std::string bucket;
  std::string region;
  std::string endpoint;
  StorageCredential credential;
  friend bool operator==(const StorageConfiguration&, const StorageConfiguration&) = default;
};

struct StoredFile {
  std::string url;  // absolute http(s) URL
  std::string objectKey;
  std::optional<std::string> etag;
  friend bool operator==(const StoredFile&, const StoredFile&) = default;
};

struct DownloadedFile {
  std::filesystem::path fileURL;
  std::int64_t byteCount = 0;
  friend bool operator==(const DownloadedFile&, const DownloadedFile&) = default;
};

}  // namespace quva
