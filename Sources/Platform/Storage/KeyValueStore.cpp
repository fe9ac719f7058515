/*
 * Keeps JSON values by key, either in memory alone or with a file behind them. The file store
 * answers reads from memory; each change serialises the whole map and hands the text to a Writer,
 * whose job replaces the file on an executor. Texts arriving before a job starts replace one
 * another, so a burst of changes may cost one write. Two mutexes are involved, taken in the order
 * store then Writer: the store's guards the values, the Writer's the handover.
 */
#include "Platform/Storage/KeyValueStore.h"

#include "Platform/Io/FileDescriptorIo.h"
#include "Platform/Json/JsonText.h"
#include "Platform/Logging/LogSink.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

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

// What the store shares with its write jobs, which may run after the store is gone.
struct FileKeyValueStore::Writer {
  Writer(std::filesystem::path file, Executor executor) : file(std::move(file)), executor(std::move(executor)) {}

  const std::filesystem::path file;
  const Executor executor;
  std::mutex mutex;  // guards the fields below
  std::condition_variable written;
  std::optional<std::string> pending;  // the newest text not yet taken by a write job
  bool jobPosted = false;
  bool corruptFileAside = false;
  std::uint64_t changes = 0;       // texts handed over
  std::uint64_t writtenUpTo = 0;   // the last of them a job finished with

  // On the writer: writes the newest pending text, if any.
  void writePending() {
    std::string text;
    std::uint64_t change = 0;
    bool aside = false;
    {
      std::lock_guard lock(mutex);
      // Cleared in the same locked section that takes the text: a change arriving during the write
      // below then posts a new job instead of waiting for one that has already taken its text.
      jobPosted = false;
      if (!pending) return;
      text = std::move(*pending);
      pending.reset();
      // Covers the replaced texts too: after three changes and one job, writtenUpTo goes straight
      // to 3.
      change = changes;
      aside = std::exchange(corruptFileAside, false);
    }
    // Done without the mutex, so set() and remove() need not wait for the disk. writtenUpTo
    // advances even if the write fails, which keeps flush() from waiting forever; the failure
    // shows only in the log.
    writeFile(text, aside);
    {
      std::lock_guard lock(mutex);
      writtenUpTo = change;
    }
    written.notify_all();
  }

  void writeFile(const std::string& text, bool moveCorruptAside) const {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (moveCorruptAside) std::filesystem::rename(file, std::filesystem::path(file.string() + ".corrupt"), ec);
    // A fresh, exclusively created name per write: two writers never share a temporary file, and a
    // file or link planted under a predictable name is never followed.
    std::string temporary = file.string() + ".tmp-XXXXXX";
    // mkostemp fills in the X's in place. The name lies beside the target, so the later rename
    // stays within one directory and swaps the file in one step.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
      logStoreProblem("cannot write " + temporary + ": " + std::strerror(errno));
      return;
    }
    // Synced before the rename, so that the final name is not given to contents that have yet to
    // reach the disk.
    const bool ok = writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // close() may overwrite errno, so the cause of a failed write is saved first.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
      logStoreProblem("cannot write " + file.string() + ": " + std::strerror(ok ? errno : savedErrno));
      ::unlink(temporary.c_str());
    }
  }
};

// A single thread, so jobs run one after another and an older text cannot replace a newer one.
struct FileKeyValueStore::OwnThread {
  boost::asio::thread_pool thread{1};
};

FileKeyValueStore::FileKeyValueStore(std::filesystem::path file) : FileKeyValueStore(std::move(file), Executor()) {}

FileKeyValueStore::FileKeyValueStore(std::filesystem::path file, Executor writer) : file_(std::move(file)) {
  if (!writer) {
    ownThread_ = std::make_unique<OwnThread>();
    writer = ownThread_->thread.get_executor();
  }
  writer_ = std::make_shared<Writer>(file_, std::move(writer));
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = json::parse(buffer.str());
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
  } else {
    // Needs no lock: no job has been posted yet. The first write moves the old file aside, so
    // without any change it stays where it is.
    writer_->corruptFileAside = true;
    logStoreProblem("settings file " + file_.string() + " is not a JSON object; it will be kept as .corrupt");
  }
}

FileKeyValueStore::~FileKeyValueStore() {
  // With a caller's executor nothing is awaited here; queued jobs hold the Writer themselves and
  // can finish later.
  if (!ownThread_) return;
  flush();
  ownThread_->thread.join();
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
  return scheduleLocked();
}

bool FileKeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!values_.contains(key)) return true;
  values_.erase(std::string(key));
  return scheduleLocked();
}

// Waits for the changes made before the call, not for later ones. It blocks, so calling it on the
// only thread that runs the write jobs would never return.
void FileKeyValueStore::flush() {
  std::unique_lock lock(writer_->mutex);
  const auto target = writer_->changes;
  writer_->written.wait(lock, [&] { return writer_->writtenUpTo >= target; });
}

// Called with mutex_ held, so texts are handed over in the order of the changes. False means the
// text could not be made and no write was queued, though values_ already has the change.
bool FileKeyValueStore::scheduleLocked() {
  std::string error;
  auto text = json::write(values_, {}, &error);
  if (!text) {
    logStoreProblem("cannot persist " + file_.string() + ": " + error);
    return false;
  }
  std::lock_guard lock(writer_->mutex);
  writer_->pending = std::move(*text);
  ++writer_->changes;
  if (!writer_->jobPosted) {
    writer_->jobPosted = true;
    // The job captures the shared Writer and not the store, which may be destroyed before it runs.
    boost::asio::post(writer_->executor, [writer = writer_] { writer->writePending(); });
  }
  return true;
}

}  // namespace orvina::platform
