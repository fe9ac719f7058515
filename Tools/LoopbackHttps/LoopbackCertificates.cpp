/*
 * Builds a throwaway certificate authority and a server certificate signed by it, all in memory
 * through OpenSSL, and writes PEM text to disk on request. Each certificate goes through the same
 * order: a new key, the unsigned certificate, its extensions, and the signature last, because the
 * signature covers everything set before it. The authority's private key signs both certificates
 * and is freed on return, so it is not part of the result. OpenSSL objects are mostly held by
 * owning pointers, so that a failed step can throw without leaking them.
 */
#include "LoopbackHttps/LoopbackCertificates.h"

#include "Platform/Errors/PlatformError.h"
#include "Platform/Io/FileDescriptorIo.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace orvina::loopback {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("Certificate generation failed at ") + step);
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context lets OpenSSL derive values from the two certificates: "hash" is computed from the
// subject's public key, and "keyid" is taken from the issuer's key identifier. Both must therefore
// be set before the extension that needs them is added.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed either way, and before the check that may
  // throw.
  X509_EXTENSION_free(extension);
  check(added == 1, "X509_add_ext");
}

// A certificate for `key` named `commonName`; self-signed when `issuer` is null.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, std::chrono::hours validity) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(certificate.get(), 2) == 1, "X509_set_version");

  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clearing the top bit, such as 0xF3 to 0x73, leaves 127 random bits and keeps the encoded
  // integer within 16 bytes.
  serial[0] &= 0x7F;  // positive
  std::unique_ptr<BIGNUM, BignumDeleter> number(BN_bin2bn(serial, sizeof serial, nullptr));
  check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())), "serial number");

  // Both times are offsets in seconds from now. Starting an hour back tolerates a peer whose clock
  // runs slightly behind; 168 hours of validity puts the end 604800 seconds ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "notBefore");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(validity).count();
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(seconds)) != nullptr, "notAfter");

  // Points into the certificate, which keeps ownership: the entry is added in place and nothing is
  // freed here.
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
        "subject name");
  // Copies the name, so a self-signed certificate needs its subject filled in first.
  check(X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1,
        "issuer name");
  check(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
  return certificate;
}

std::string pemOf(X509* certificate) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

LoopbackCertificates generateLoopbackCertificates(const CertificateRequest& request) {
  const Key authorityKey = makeKey();
  const Certificate authority = makeCertificate(authorityKey.get(), request.authorityName, nullptr, request.validity);
  addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, on success.
  check(X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) > 0, "X509_sign (authority)");

  std::string alternativeNames;
  for (const auto& name : request.dnsNames) alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : request.ipAddresses) alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + ip;
  check(!alternativeNames.empty(), "subject alternative names (none requested)");
  // The check above guarantees an address when there are no DNS names.
  const std::string commonName = !request.dnsNames.empty() ? request.dnsNames.front() : request.ipAddresses.front();

  const Key serverKey = makeKey();
  const Certificate server = makeCertificate(serverKey.get(), commonName, authority.get(), request.validity);
  addExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), authority.get(), NID_subject_alt_name, alternativeNames);
  addExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the server's own, which is what chains it to the
  // authority.
  check(X509_sign(server.get(), authorityKey.get(), EVP_sha256()) > 0, "X509_sign (server)");

  return {pemOf(authority.get()), pemOf(server.get()), pemOf(serverKey.get())};
}

void writePemFile(const std::filesystem::path& file, std::string_view pem) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) platform::throwSystemError(errno, "Cannot create " + file.string());
  if (!platform::writeAll(fd, pem.data(), pem.size())) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    platform::throwSystemError(error, "Cannot write " + file.string());
  }
  // A delayed write error may surface only at close, so its result counts as well.
  if (::close(fd) != 0) platform::throwSystemError(errno, "Cannot write " + file.string());
}

}  // namespace orvina::loopback
