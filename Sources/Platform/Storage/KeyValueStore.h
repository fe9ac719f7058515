#pragma once

#include "Platform/Async/Executor.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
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

// One JSON object in a file, loaded at construction and rewritten whole after every change through
// a synced temporary file and a rename, so a reader never sees half a file. A file that does not
// parse is moved aside to "<name>.corrupt" on the first write instead of being overwritten.
//
// Thread-safe. A change applies in memory at once and is written behind, on the writer (a thread of
// the store's own unless one is given): a synced write can take a hundred milliseconds on a busy
// disk, and callers run on threads that carry video. Changes made while a write is pending go to
// disk together in the next one; write failures are logged. The destructor writes what is pending
// when the store has its own writer.
class FileKeyValueStore final : public KeyValueStore {
 public:
  explicit FileKeyValueStore(std::filesystem::path file);
  // Writes on `writer`, which must run one job at a time and run the jobs the store posts to it.
  FileKeyValueStore(std::filesystem::path file, Executor writer);
  ~FileKeyValueStore() override;
  FileKeyValueStore(const FileKeyValueStore&) = delete;
  FileKeyValueStore& operator=(const FileKeyValueStore&) = delete;

  std::optional<nlohmann::json> get(std::string_view key) const override;
  // False only when the values cannot be written as JSON (the change stays in memory).
  bool set(std::string_view key, nlohmann::json value) override;
  bool remove(std::string_view key) override;

  // Waits until every change made before the call has been written, or has failed to be. Never on
  // the writer.
  void flush();

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Writer;
  struct OwnThread;

  bool scheduleLocked();

  const std::filesystem::path file_;
  std::unique_ptr<OwnThread> ownThread_;  // before writer_: its executor is writer_'s
  std::shared_ptr<Writer> writer_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace orvina::platform
