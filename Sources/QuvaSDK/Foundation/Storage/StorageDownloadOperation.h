#pragma once

#include "QuvaSDK/Foundation/Storage/StorageModels.h"

#include "Platform/Http/HttpTransport.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace quva {

// One download: fetches the remote file into a private temporary file, then moves it into place in
// one step, so the destination never holds a partial file. Runs on the caller's executor; made for
// one download and used once.
//
// The body goes to a 0600 file in the temporary folder; once the answer is a whole 2xx, the file is
// moved into a folder made by mkdtemp beside the destination (copied where the two lie on different
// file systems) and renamed over the destination. Every earlier place is removed on every way out.
// Redirects (http and https only, at most kMaxRedirects) are followed; kStallLimit without a byte
// fails the transfer. Progress is reported from the transport's thread only while the answer is 2xx,
// and once more with (size, size) after the file is in place.
class StorageDownloadOperation {
 public:
  static constexpr int kMaxRedirects = 10;
  static constexpr std::chrono::seconds kStallLimit{60};

  explicit StorageDownloadOperation(ByteProgress progress) : progress_(std::move(progress)) {}

  // Fails with QuvaError: "DOWNLOAD_ERROR" for the transfer's and the file system's failures,
  // "CANCELLED" "Storage download was cancelled" when the caller was cancelled before the commit.
  boost::asio::awaitable<DownloadedFile> value(const std::shared_ptr<orvina::platform::HttpTransport>& session,
                                               std::string remoteURL, std::filesystem::path destinationURL);

 private:
  const ByteProgress progress_;
};

}  // namespace quva
