/*
 * Creates and loads DTLS identities with OpenSSL and computes certificate digests. Generate makes
 * a P-256 key and a self-signed certificate, and FromPem parses a certificate and key and keeps
 * them only if they belong together. Both hand the raw key and certificate to the private
 * constructor, which computes the sha-256 fingerprint once; the destructor frees both.
 * ComputeFingerprint also digests other certificates, such as a peer's, with a named algorithm.
 */
#include "kit/dtls_identity.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "kit/sdp.h"

namespace talk_base {
namespace {

// These deleters let unique_ptr free OpenSSL objects on every early return, before ownership
// passes to SSLIdentity.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };

// The match is exact and case-sensitive, so "SHA-256" gives null, and ComputeFingerprint turns
// null into an empty string.
const EVP_MD* DigestByName(const std::string& name) {
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// The object owns both pointers from here, and the fingerprint is computed once so that
// fingerprint() costs nothing later.
SSLIdentity::SSLIdentity(EVP_PKEY* key, X509* cert) : key_(key), cert_(cert) {
  fingerprint_ = ComputeFingerprint(cert_, "sha-256");
}

SSLIdentity::~SSLIdentity() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::unique_ptr<SSLIdentity> SSLIdentity::Generate(const std::string& commonName) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return nullptr;
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 makes an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  // A random positive 64-bit serial.
  unsigned char serialBytes[8];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return nullptr;
  serialBytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  if (!serial) return nullptr;
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // The start is set a day back so that a peer whose clock runs behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // Issuer equal to subject, and a signature with its own key below, make the certificate
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return nullptr;
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return nullptr;
  // release() runs only after every step has succeeded; an earlier return frees the key and
  // certificate through the deleters.
  return std::unique_ptr<SSLIdentity>(new SSLIdentity(key.release(), cert.release()));
}

std::unique_ptr<SSLIdentity> SSLIdentity::FromPem(const std::string& certificatePem, const std::string& keyPem) {
  std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!certBio || !keyBio) return nullptr;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // X509_check_private_key refuses a key whose public half is not the certificate's, so a
  // mismatched pair yields null.
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return nullptr;
  return std::unique_ptr<SSLIdentity>(new SSLIdentity(key.release(), cert.release()));
}

std::string SSLIdentity::CertificatePem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert_) != 1) return {};
  char* data = nullptr;
  // The pointer aims into the BIO's own buffer, so the text is copied into the string before the
  // BIO is freed on return.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// The result is empty for an unknown algorithm, a null certificate or a failed digest. Callers
// treat empty as failure.
std::string SSLIdentity::ComputeFingerprint(X509* certificate, const std::string& algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  if (!md || !certificate) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, md, digest, &length) != 1) return {};
  return cricket::FormatFingerprint(digest, length);
}

}  // namespace talk_base
