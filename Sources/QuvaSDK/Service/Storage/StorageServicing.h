/*
 * Declares the asynchronous contract for uploading and downloading media, so that callers depend
 * on an abstract class and not on the implementation. Uploads come in pairs, one for bytes in
 * memory and one for a file, and yield a StoredFile; downloads yield a DownloadedFile.
 */
#pragma once

#include "QuvaSDK/Foundation/Storage/StorageModels.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quva {

// The storage road as the public manager holds it: one operation per public requirement, with byte
// progress and the internal result records. Every operation fails with QuvaError.
class StorageServicing {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~StorageServicing() = default;

  // Arguments are taken by value because a coroutine may run after the caller's own variables are
  // gone.
  virtual boost::asio::awaitable<StoredFile> uploadImage(std::string data, std::string fileName,
                                                         std::string contentType, ByteProgress progress) = 0;
  // The number of arguments separates this overload from the one for bytes, although a string
  // converts to a path. With nullopt the content type is inferred from the file name.
  virtual boost::asio::awaitable<StoredFile> uploadImage(std::filesystem::path file,
                                                         std::optional<std::string> contentType,
                                                         ByteProgress progress) = 0;
  // On success the result carries the URL returned by the safety check.
  virtual boost::asio::awaitable<StoredFile> uploadImageWithSafetyCheck(std::string data, std::string fileName,
                                                                        std::string contentType,
                                                                        ByteProgress progress) = 0;
  virtual boost::asio::awaitable<StoredFile> uploadImageWithSafetyCheck(std::filesystem::path file,
                                                                        std::optional<std::string> contentType,
                                                                        ByteProgress progress) = 0;
  virtual boost::asio::awaitable<StoredFile> uploadVideo(std::string data, std::string fileName,
                                                         std::string contentType, ByteProgress progress) = 0;
  virtual boost::asio::awaitable<StoredFile> uploadVideo(std::filesystem::path file,
                                                         std::optional<std::string> contentType,
                                                         ByteProgress progress) = 0;
  // The destination must be an absolute path.
  virtual boost::asio::awaitable<DownloadedFile> downloadImage(std::string remoteURL, std::filesystem::path destination,
                                                               ByteProgress progress) = 0;
  virtual boost::asio::awaitable<DownloadedFile> downloadVideo(std::string remoteURL, std::filesystem::path destination,
                                                               ByteProgress progress) = 0;
};

}  // namespace quva
