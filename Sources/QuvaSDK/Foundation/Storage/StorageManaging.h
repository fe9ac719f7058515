#pragma once

#include "QuvaSDK/Foundation/Storage/StorageModels.h"

#include <boost/asio/awaitable.hpp>

namespace quva {

// The transfer layer as the storage service holds it: one object put, one file fetched. Both fail
// with QuvaError; cancelling the caller ends them with "CANCELLED".
class StorageManaging {
 public:
  virtual ~StorageManaging() = default;

  virtual boost::asio::awaitable<StoredFile> upload(StorageUploadSource source, std::string objectKey,
                                                    std::string contentType, StorageConfiguration configuration,
                                                    ByteProgress progress) = 0;

  virtual boost::asio::awaitable<DownloadedFile> download(std::string remoteURL, std::filesystem::path destinationURL,
                                                          ByteProgress progress) = 0;
};

}  // namespace quva
