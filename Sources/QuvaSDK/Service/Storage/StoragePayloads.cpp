/*
 * Converts the storage payloads from and to JSON through the functions that nlohmann::json finds
 * by argument type. Both readers first reject a non-object, then set every member, so a reused
 * payload keeps no old values.
 */
#include "QuvaSDK/Service/Storage/StoragePayloads.h"

#include <stdexcept>

namespace quva::storage_payloads {
namespace {

void requireObject(const nlohmann::json& json) {
  // Needed because find() on an array or a string just reports no match, which would read as a
  // payload with every member absent.
  if (!json.is_object()) throw std::invalid_argument("the payload is not an object");
}

std::optional<std::string> stringMember(const nlohmann::json& json, const char* name) {
  const auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void from_json(const nlohmann::json& json, TemporaryStoragePayload& payload) {
  requireObject(json);
  payload.bucket = stringMember(json, "bucket");
  payload.region = stringMember(json, "region");
  payload.endpoint = stringMember(json, "endpoint");
  payload.prefix = stringMember(json, "prefix");
  payload.credentials.reset();
  if (const auto it = json.find("credentials"); it != json.end() && it->is_object()) {
    // An empty credentials object still counts as present, with its three members absent.
    payload.credentials = CredentialPayload{stringMember(*it, "accessKeyId"), stringMember(*it, "secretAccessKey"),
                                            stringMember(*it, "sessionToken")};
  }
}

void from_json(const nlohmann::json& json, ImageSafetyPayload& payload) {
  requireObject(json);
  const auto safe = json.find("safe");
  // A text "true" reads as absent, not as false, which keeps a missing verdict apart from a
  // negative one.
  payload.safe = safe != json.end() && safe->is_boolean() ? std::optional<bool>(safe->get<bool>()) : std::nullopt;
  payload.url = stringMember(json, "url");
}

void to_json(nlohmann::ordered_json& json, const ImageSafetyRequest& request) {
  json = nlohmann::ordered_json{{"url", request.url}};
}

}  // namespace quva::storage_payloads
