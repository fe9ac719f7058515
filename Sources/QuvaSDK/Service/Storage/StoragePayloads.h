#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// The wire payloads of "/cos/sts" and "/cos/image/check". Members are read leniently: a missing one,
// a null or a value of another type is absent; only a payload that is not an object fails to read.
namespace quva::storage_payloads {

struct CredentialPayload {
  std::optional<std::string> accessKeyId;
  std::optional<std::string> secretAccessKey;
  std::optional<std::string> sessionToken;
};

struct TemporaryStoragePayload {
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> prefix;
  std::optional<CredentialPayload> credentials;
};

struct ImageSafetyRequest {
  std::string url;
};

struct ImageSafetyPayload {
  std::optional<bool> safe;
  std::optional<std::string> url;
};

void from_json(const nlohmann::json& json, TemporaryStoragePayload& payload);
void from_json(const nlohmann::json& json, ImageSafetyPayload& payload);
void to_json(nlohmann::ordered_json& json, const ImageSafetyRequest& request);

}  // namespace quva::storage_payloads
