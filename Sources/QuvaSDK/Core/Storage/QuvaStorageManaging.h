#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quva {

// A stored object: its URL (for an upload with safety check, the URL the check returned), its key in
// the bucket and the store's entity tag (absent when the store gave none).
struct QuvaUploadedFile {
  std::string url;
  std::string objectKey;
  std::optional<std::string> etag;
  friend bool operator==(const QuvaUploadedFile&, const QuvaUploadedFile&) = default;
};

// A finished download: the destination file and its size.
struct QuvaDownloadedFile {
  std::filesystem::path fileURL;
  std::int64_t byteCount = 0;
  friend bool operator==(const QuvaDownloadedFile&, const QuvaDownloadedFile&) = default;
};

// One progress report: units are bytes; the total is 0 while unknown.
struct QuvaProgress {
  std::int64_t totalUnitCount = 0;
  std::int64_t completedUnitCount = 0;
};

// Called once per report, on the transport's thread, possibly while the caller is suspended: a
// handler that touches shared state must guard it.
using QuvaProgressHandler = std::function<void(const QuvaProgress&)>;

// The SDK's public storage interface: uploads to the service's object storage with temporary
// credentials, optionally through the service's image safety check, and downloads. Every operation
// fails with QuvaError; cancelling the caller cancels the transfer and fails with "CANCELLED".
// Implementations are thread-safe.
class QuvaStorageManaging {
 public:
  virtual ~QuvaStorageManaging() = default;

  virtual boost::asio::awaitable<QuvaUploadedFile> uploadImage(std::string data, std::string fileName,
                                                               std::string contentType,
                                                               QuvaProgressHandler progress) = 0;
  // `contentType` absent: inferred from the file name's extension.
  virtual boost::asio::awaitable<QuvaUploadedFile> uploadImage(std::filesystem::path file,
                                                               std::optional<std::string> contentType,
                                                               QuvaProgressHandler progress) = 0;
  virtual boost::asio::awaitable<QuvaUploadedFile> uploadImageWithSafetyCheck(std::string data, std::string fileName,
                                                                              std::string contentType,
                                                                              QuvaProgressHandler progress) = 0;
  virtual boost::asio::awaitable<QuvaUploadedFile> uploadImageWithSafetyCheck(std::filesystem::path file,
                                                                              std::optional<std::string> contentType,
                                                                              QuvaProgressHandler progress) = 0;
  virtual boost::asio::awaitable<QuvaUploadedFile> uploadVideo(std::string data, std::string fileName,
                                                               std::string contentType,
                                                               QuvaProgressHandler progress) = 0;
  virtual boost::asio::awaitable<QuvaUploadedFile> uploadVideo(std::filesystem::path file,
                                                               std::optional<std::string> contentType,
                                                               QuvaProgressHandler progress) = 0;
  virtual boost::asio::awaitable<QuvaDownloadedFile> downloadImage(std::string remoteURL,
                                                                   std::filesystem::path destination,
                                                                   QuvaProgressHandler progress) = 0;
  virtual boost::asio::awaitable<QuvaDownloadedFile> downloadVideo(std::string remoteURL,
                                                                   std::filesystem::path destination,
                                                                   QuvaProgressHandler progress) = 0;

  // The same operations without progress.
  boost::asio::awaitable<QuvaUploadedFile> uploadImage(std::string data, std::string fileName, std::string contentType) {
    return uploadImage(std::move(data), std::move(fileName), std::move(contentType), QuvaProgressHandler());
  }
  boost::asio::awaitable<QuvaUploadedFile> uploadImage(std::filesystem::path file, std::optional<std::string> contentType) {
    return uploadImage(std::move(file), std::move(contentType), QuvaProgressHandler());
  }
  boost::asio::awaitable<QuvaUploadedFile> uploadImageWithSafetyCheck(std::string data, std::string fileName,
                                                                     std::string contentType) {
    return uploadImageWithSafetyCheck(std::move(data), std::move(fileName), std::move(contentType), QuvaProgressHandler());
  }
  boost::asio::awaitable<QuvaUploadedFile> uploadImageWithSafetyCheck(std::filesystem::path file,
                                                                     std::optional<std::string> contentType) {
    return uploadImageWithSafetyCheck(std::move(file), std::move(contentType), QuvaProgressHandler());
  }
  boost::asio::awaitable<QuvaUploadedFile> uploadVideo(std::string data, std::string fileName, std::string contentType) {
    return uploadVideo(std::move(data), std::move(fileName), std::move(contentType), QuvaProgressHandler());
  }
  boost::asio::awaitable<QuvaUploadedFile> uploadVideo(std::filesystem::path file, std::optional<std::string> contentType) {
    return uploadVideo(std::move(file), std::move(contentType), QuvaProgressHandler());
  }
  boost::asio::awaitable<QuvaDownloadedFile> downloadImage(std::string remoteURL, std::filesystem::path destination) {
    return downloadImage(std::move(remoteURL), std::move(destination), QuvaProgressHandler());
  }
  boost::asio::awaitable<QuvaDownloadedFile> downloadVideo(std::string remoteURL, std::filesystem::path destination) {
    return downloadVideo(std::move(remoteURL), std::move(destination), QuvaProgressHandler());
  }
};

}  // namespace quva
