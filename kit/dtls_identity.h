#pragma once
// A DTLS identity: an ECDSA P-256 key and a self-signed certificate, with the
// certificate's digest for "a=fingerprint". Immutable after creation; any
// thread may read it.
#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace talk_base {

class SSLIdentity {
 public:
  // A new key and certificate (valid from a day ago for 30 days).
  static std::unique_ptr<SSLIdentity> Generate(const std::string& commonName);
  // From PEM texts; null when they do not parse or do not belong together.
  static std::unique_ptr<SSLIdentity> FromPem(const std::string& certificatePem, const std::string& keyPem);
  ~SSLIdentity();

  EVP_PKEY* key() const { return key_; }
  X509* certificate() const { return cert_; }
  // "sha-256" and upper-case hex pairs joined by ':'.
  std::string fingerprint_algorithm() const { return "sha-256"; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::string CertificatePem() const;

  // Digest of any certificate with the named algorithm ("sha-256", "sha-1",
  // "sha-384", "sha-512"); empty when the algorithm is unknown.
  static std::string ComputeFingerprint(X509* certificate, const std::string& algorithm);

 private:
  SSLIdentity(EVP_PKEY* key, X509* cert);
  EVP_PKEY* key_;
  X509* cert_;
  std::string fingerprint_;
};

}  // namespace talk_base
