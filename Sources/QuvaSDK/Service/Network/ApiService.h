#pragma once

#include "QuvaSDK/Service/Network/ApiServicing.h"

#include "Platform/Async/Clock.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Http/Url.h"

#include <chrono>
#include <memory>
#include <string>

namespace quva {

// The one ApiServicing: HTTPS JSON requests under a base URL, with the API key and runtime headers,
// one API log record per request that reaches the network, and the service's response envelope
// unwrapped strictly. Thread-safe: every field is fixed at construction; requests run on the caller's
// executor and suspend while the transport transfers.
//
// Configuration is checked on every request, not here: an empty key, or a base URL that is not https
// with a host, fails each request before anything is sent or logged.
class ApiService final : public ApiServicing {
 public:
  // `baseURL` ends in the API base path (".../open/api/v1"); `timeoutInterval` bounds every request;
  // `clock` measures the durations in the log records.
  ApiService(std::string apiKey, std::string baseURL, std::chrono::duration<double> timeoutInterval,
             std::shared_ptr<orvina::platform::HttpTransport> session,
             const orvina::platform::Clock& clock = orvina::platform::SystemClock::shared());

  boost::asio::awaitable<void> send(ApiMethod method, std::string path, std::optional<std::string> body,
                                    PayloadReader readPayload) override;

  const std::string& apiKey() const { return apiKey_; }
  const std::string& baseURL() const { return baseURL_; }
  std::chrono::duration<double> timeoutInterval() const { return timeoutInterval_; }

 private:
  // Returns the parsed base URL.
  orvina::platform::ParsedUrl validateConfiguration() const;
  orvina::platform::HttpRequest makeRequest(const orvina::platform::ParsedUrl& baseUrl, ApiMethod method,
                                            std::string_view path, std::optional<std::string> body) const;
  std::int64_t millisecondsSince(orvina::platform::Clock::TimePoint start) const;

  const std::string apiKey_;
  const std::string baseURL_;
  const std::chrono::duration<double> timeoutInterval_;
  const std::shared_ptr<orvina::platform::HttpTransport> session_;
  const orvina::platform::Clock& clock_;
};

}  // namespace quva
