#pragma once

#include "Platform/Http/HttpTransport.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace orvina::platform {

struct Settings;

struct CurlHttpTransportOptions {
  // PEM certificate authorities trusted in addition to the system's store (never instead of it).
  std::optional<std::filesystem::path> extraCaFile;
  // A response body above this size fails the transfer.
  std::size_t maxResponseBytes = 8 * 1024 * 1024;

  static CurlHttpTransportOptions fromSettings(const Settings& settings);
};

// HttpTransport over libcurl with OpenSSL. Thread-safe; owns one worker thread.
//
// How it works: send() hands a prepared transfer to the worker thread, which drives every transfer
// on one libcurl multi handle (so connections are reused) and posts each outcome to the executor of
// the coroutine that awaits it; that coroutine's executor is kept from running out of work meanwhile.
// A cancellation of the awaiting coroutine asks the worker to drop the transfer, which then completes
// with the cancellation error. TLS peer and host verification are always on; redirects are followed
// only where a request allows them; only http and https are spoken, redirects included. A streamed
// body is read on the worker thread as it goes out, and a response body file is written there.
//
// The destructor stops the worker: transfers still running complete with the cancellation error, and
// once it returns no libcurl callback runs.
class CurlHttpTransport final : public HttpTransport {
 public:
  // Throws PlatformError when the extra CA file cannot be read or holds no certificate.
  explicit CurlHttpTransport(CurlHttpTransportOptions options = {});
  ~CurlHttpTransport() override;
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  boost::asio::awaitable<HttpResponse> send(HttpRequest request) override;
  boost::asio::awaitable<HttpResponse> transfer(HttpTransferRequest request) override;

 private:
  class Worker;
  std::shared_ptr<Worker> worker_;
};

}  // namespace orvina::platform
