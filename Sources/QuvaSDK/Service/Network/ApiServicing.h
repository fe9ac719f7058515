#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quva {

// The HTTP methods the SDK uses; the text is both the request's method and the first word of the
// API log records.
enum class ApiMethod { GET, POST, PUT, DELETE };

std::string_view rawValue(ApiMethod method);

// The REST client of the SDK, as its users hold it. Implementations keep no mutable state: any
// number of requests may run at once, from any executor.
class ApiServicing {
 public:
  // Reads the envelope's "data" (present and not null) into the caller's type; throws when its shape
  // is wrong.
  using PayloadReader = std::function<void(const nlohmann::json& data)>;

  virtual ~ApiServicing() = default;

  // Sends `body` (JSON text, or none) to `path` under the service's base URL and hands the payload of
  // an accepted envelope to `readPayload`. Fails with QuvaError; a cancelled caller gets "CANCELLED".
  virtual boost::asio::awaitable<void> send(ApiMethod method, std::string path, std::optional<std::string> body,
                                            PayloadReader readPayload) = 0;

  // The typed form: the payload is read with nlohmann's from_json for T.
  template <class T>
  boost::asio::awaitable<T> request(ApiMethod method, std::string path, std::optional<std::string> body) {
    std::optional<T> payload;
    PayloadReader reader = [&payload](const nlohmann::json& data) { payload.emplace(data.template get<T>()); };
    co_await send(method, std::move(path), std::move(body), std::move(reader));
    co_return std::move(*payload);
  }

  // JSON text of a request value (nlohmann's to_json for V, keys in the order it writes them, "/" as
  // "\/"). Fails with "API_ERROR" "Failed to encode API request body: " + the formatted error.
  template <class V>
  static std::string encode(const V& value) {
    try {
      const nlohmann::ordered_json json = value;
      return encodeJson(json);
    } catch (const QuvaError&) {
      throw;
    } catch (const std::exception& error) {
      throw encodingFailure(error);
    }
  }

 private:
  static std::string encodeJson(const nlohmann::ordered_json& json);
  static QuvaError encodingFailure(const std::exception& error);
};

}  // namespace quva
