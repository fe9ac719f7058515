#pragma once

// What a local peer holding the emulator's API key (which is public) can do to its object store:
// ask for temporary credentials and put large objects with them, signed as the upload client signs
// them; and download an object without ever reading the answer. For the emulator's process tests
// and its flood benchmark.

#include "Platform/ObjectStorage/RequestSignature.h"
#include "Support/TlsTestClient.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace orvina::testing {

struct StoreCredential {
  std::string accessKeyId;
  std::string secretKey;
  std::string sessionToken;
  std::string prefix;
};

// Credentials from "GET <apiPath>/cos/sts" with the API key; none when refused.
inline std::optional<StoreCredential> storeCredential(std::uint16_t port, const std::string& authorityPem,
                                                      const std::string& apiPath, const std::string& apiKey) {
  TlsTestClient client(port, authorityPem);
  const auto answer = client.request(boost::beast::http::verb::get, apiPath + "/cos/sts", {}, {{"X-Api-Key", apiKey}});
  const auto envelope = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !envelope.is_object() || !envelope.contains("data")) return std::nullopt;
  const auto& data = envelope["data"];
  const auto& credentials = data["credentials"];
  return StoreCredential{credentials["accessKeyId"], credentials["secretAccessKey"], credentials["sessionToken"],
                         data["prefix"]};
}

// The target and headers of a PUT of "/<prefix><name>" (a name of unreserved characters), signed
// over Host and Content-Type for the next ten minutes, as the upload client signs it.
inline std::pair<std::string, TlsTestClient::Headers> signedPutRequest(const StoreCredential& credential,
                                                                        const std::string& name) {
  namespace signing = platform::object_storage;
  using namespace std::chrono;
  const std::string key = credential.prefix + name;
  const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const TlsTestClient::Headers signedHeaders = {{"Host", "127.0.0.1"}, {"Content-Type", "application/octet-stream"}};
  const signing::SignableRequest signable{"PUT", "/" + key, {}, {signedHeaders.begin(), signedHeaders.end()}};
  auto headers = signedHeaders;
  headers.emplace_back("Authorization",
                       signing::authorizationHeader(credential.accessKeyId, credential.secretKey, {now - 60, now + 600}, signable));
  headers.emplace_back("x-cos-security-token", credential.sessionToken);
  return {"/" + key, std::move(headers)};
}

// That PUT of `body` on `client`'s connection: the answer's status.
inline int signedPut(TlsTestClient& client, const StoreCredential& credential, const std::string& name,
                     const std::string& body) {
  const auto [target, headers] = signedPutRequest(credential, name);
  return client.request(boost::beast::http::verb::put, target, body, headers).status;
}

}  // namespace orvina::testing
