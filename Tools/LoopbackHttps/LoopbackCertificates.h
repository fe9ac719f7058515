#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvina::loopback {

struct CertificateRequest {
  std::string authorityName = "Orvina Loopback CA";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  std::chrono::hours validity{24 * 7};
};

// A fresh certificate authority and one server certificate it signed (P-256 keys, SHA-256), all PEM.
// Made at run time so that no private key is ever kept in the repository.
struct LoopbackCertificates {
  std::string authorityCertificatePem;  // what clients trust
  std::string serverCertificatePem;
  std::string serverPrivateKeyPem;
};

// Throws std::runtime_error naming the OpenSSL step that failed. Thread-safe.
LoopbackCertificates generateLoopbackCertificates(const CertificateRequest& request = {});

// Writes `pem` to `file` (replacing it), readable by its owner only; throws PlatformError on failure.
void writePemFile(const std::filesystem::path& file, std::string_view pem);

}  // namespace orvina::loopback
