#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvina::platform {

// Small persisted values by key (the program's user defaults). Thread-safe.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
  // Returns false when the value was kept in memory but could not be persisted.
  virtual bool set(std::string_view key, nlohmann::json value) = 0;
  virtual bool remove(std::string_view key) = 0;
};

// Keeps values in memory only: the test double.
class InMemoryKeyValueStore final : public KeyValueStore {
 public:
  std::optional<nlohmann::json> get(std::string_view key) const override;
  bool set(std::string_view key, nlohmann::json value) override;
  bool remove(std::string_view key) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

// One JSON object in a file, loaded at construction and rewritten whole on every change through a
// temporary file and a rename, so a reader never sees half a file. A file that does not parse is
// moved aside to "<name>.corrupt" on the first write instead of being overwritten.
class FileKeyValueStore final : public KeyValueStore {
 public:
  explicit FileKeyValueStore(std::filesystem::path file);

  std::optional<nlohmann::json> get(std::string_view key) const override;
  bool set(std::string_view key, nlohmann::json value) override;
  bool remove(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  bool persistLocked();

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
  bool corruptFileAside_ = false;
};

}  // namespace orvina::platform
