/*
 * Fetches a URL into a temporary file and puts it at the destination with a final rename.
 * StorageManager::download checks the arguments, runs one StorageDownloadOperation and turns what
 * it throws into QuvaError. Inside value, two guards own the temporary file and the staging
 * folder, so a throw at any step cleans up both. Cancellation is checked by hand between the
 * steps, because the file calls are blocking and do not notice it themselves.
 */
#include "QuvaSDK/Foundation/Storage/StorageDownloadOperation.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"
#include "QuvaSDK/Foundation/Storage/StorageErrorMessages.h"
#include "QuvaSDK/Foundation/Storage/StorageManager.h"

#include "Platform/Async/Cancellation.h"
#include "Platform/Errors/PlatformError.h"
#include "Platform/Http/Url.h"

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quva {
namespace {

namespace asio = boost::asio;
namespace platform = orvina::platform;
namespace messages = storage_messages;

[[noreturn]] void downloadError(std::string message, std::optional<int> httpStatus = std::nullopt) {
  throw QuvaError(QuvaErrorCode::downloadError, std::move(message), std::nullopt, httpStatus);
}

// Removes its path (a file, or a folder with what is in it) when it goes; failures are ignored.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedOnExit() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path makeTemporaryFile() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  // mkstemp writes the chosen name over the X's in place, so the name must be a writable string.
  // The file stays behind empty, and only its path is handed on.
  std::string name = (folder / "quva-download-XXXXXX").string();
  const int fd = ::mkstemp(name.data());  // mode 0600
  if (fd < 0) platform::throwSystemError(errno, "Cannot create a temporary download file");
  ::close(fd);
  return name;
}

std::filesystem::path makeStagingFolder(const std::filesystem::path& destination) {
  // Sits in the destination's own parent so that the last rename stays within one file system. The
  // parent folder must exist already; mkdtemp does not create it.
  std::string name = (destination.parent_path() / ".quva-download-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) platform::throwSystemError(errno, "Cannot stage the download beside its destination");
  return name;
}

// Moves `from` to `to`; across file systems the bytes are copied and `from` removed.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  // Only EXDEV, a move between file systems, leads to copying; any other rename failure is final.
  if (errno != EXDEV) platform::throwSystemError(errno, "Cannot move the downloaded file");
  std::error_code error;
  std::filesystem::copy_file(from, to, error);
  if (error) platform::throwSystemError(error.value(), "Cannot copy the downloaded file");
  // A failure here is not reported: the bytes are already in place, and the caller's guard tries
  // to remove the source again.
  std::filesystem::remove(from, error);
}

asio::awaitable<bool> isCancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<DownloadedFile> StorageManager::download(std::string remoteURL, std::filesystem::path destinationURL,
                                                         ByteProgress progress) {
  // Both arguments are checked before any file is made or request sent.
  const auto parts = platform::parseUrlParts(remoteURL);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) downloadError(std::string(messages::kDownloadSchemeInvalid));
  if (destinationURL.empty() || !destinationURL.is_absolute()) {
    downloadError(std::string(messages::kDownloadDestinationNotFile));
  }
  StorageDownloadOperation operation(std::move(progress));
  try {
    // Awaiting inside the try lets the handlers below see the operation's exceptions, and keeps
    // the local operation alive until it finishes.
    co_return co_await operation.value(session_, std::move(remoteURL), std::move(destinationURL));
  } catch (const QuvaError&) {
    throw;
  } catch (const std::exception& error) {
    // Tested before the general case, otherwise a cancelled transfer would be reported as
    // DOWNLOAD_ERROR.
    if (platform::isCancellation(error)) {
      throw QuvaError(QuvaErrorCode::cancelled, std::string(messages::kDownloadCancelled));
    }
    throw QuvaError(QuvaErrorCode::downloadError, localizedDescription(error));
  }
}

asio::awaitable<DownloadedFile> StorageDownloadOperation::value(
    const std::shared_ptr<platform::HttpTransport>& session, std::string remoteURL,
    std::filesystem::path destinationURL) {
  if (co_await isCancelled()) platform::throwCancelled();
  // Lives until the coroutine ends. After the move below the path is gone, and removing a missing
  // path does no harm.
  const RemovedOnExit temporary(makeTemporaryFile());

  platform::HttpTransferRequest request;
  request.request.method = "GET";
  request.request.url = std::move(remoteURL);
  request.responseBodyFile = temporary.path();
  request.maxRedirects = kMaxRedirects;
  request.stallLimit = kStallLimit;
  // The stall limit bounds a dead transfer; a large file may take as long as it needs.
  request.request.timeout = std::chrono::hours(24);
  if (progress_) {
    request.onProgress = [progress = progress_, last = std::int64_t{0}](const platform::HttpTransferProgress& now) mutable {
      // Bodies of error answers are not counted, and repeated or falling counts are dropped: 100,
      // 100, 250 yields two reports. An expected size below zero is passed on as 0.
      if (now.statusCode < 200 || now.statusCode > 299 || now.received <= last) return;
      last = now.received;
      progress(now.received, std::max<std::int64_t>(now.expectedToReceive, 0));
    };
  }
  const auto response = co_await session->transfer(std::move(request));
  // Catches a cancellation that arrived while the transfer was finishing, before its result is
  // used.
  if (co_await isCancelled()) platform::throwCancelled();
  if (response.statusCode < 200 || response.statusCode > 299) {
    downloadError(std::string(messages::kDownloadFailedStatusPrefix) + std::to_string(response.statusCode),
                  response.statusCode);
  }
  struct stat status {};
  if (::stat(temporary.path().c_str(), &status) != 0) platform::throwSystemError(errno, "Cannot read the downloaded file");
  const auto size = static_cast<std::int64_t>(status.st_size);

  // The commit: the destination is replaced whole by one rename, or left as it was.
  struct stat existing {};
  // A failed stat is not an error here, since the destination need not exist yet; only an existing
  // directory is refused.
  if (::stat(destinationURL.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    downloadError(std::string(messages::kDownloadDestinationIsDirectory));
  }
  // Declared after the temporary file's guard, so it is destroyed first, taking along a staged
  // file that was never renamed.
  const RemovedOnExit staging(makeStagingFolder(destinationURL));
  const auto staged = staging.path() / "download";
  moveFile(temporary.path(), staged);
  // The last point where cancelling counts. Once the rename below succeeds, the download is
  // reported as done.
  if (co_await isCancelled()) platform::throwCancelled();
  if (::rename(staged.c_str(), destinationURL.c_str()) != 0) {
    platform::throwSystemError(errno, "Cannot move the download into place");
  }
  if (progress_) progress_(size, size);
  co_return DownloadedFile{std::move(destinationURL), size};
}

}  // namespace quva
