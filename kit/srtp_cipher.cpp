// SHA1_Init/Update/Final are deprecated in OpenSSL 3.0, but they are the only
// way to start an HMAC from precomputed inner and outer states without an
// allocation per packet (EVP_MAC_CTX_dup, HMAC_CTX_copy and EVP_MD_CTX_copy_ex
// all allocate a provider context).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "kit/srtp_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "common/logging.h"

namespace cricket {
namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kAuthKeyLength = 20;
constexpr size_t kBlock = 16;
constexpr size_t kSha1Block = 64;
// Counter blocks enciphered per EVP call: 256 bytes of keystream on the stack.
constexpr size_t kBlocksPerRun = 16;

void LogError(const std::string& text) { quvo::logging::Log(quvo::logging::Error, "SrtpCipher::" + text, FILLOG); }

// AES-128-ECB keyed once: AES-CM enciphers counter blocks that it builds
// itself, which OpenSSL 3.0 does several times faster than re-setting the IV
// of a CTR context for every packet.
EVP_CIPHER_CTX* NewAes(const uint8_t* key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// XORs the AES-CM keystream from the 14-byte counter prefix `iv` (the low 16
// bits count blocks from 0) over data.
bool XorKeystream(EVP_CIPHER_CTX* aes, const uint8_t iv[kSrtpSessionSaltLength], uint8_t* data, size_t length) {
  uint8_t stream[kBlocksPerRun * kBlock];
  uint32_t counter = 0;
  while (length > 0) {
    size_t bytes = length < sizeof stream ? length : sizeof stream;
    size_t blocks = (bytes + kBlock - 1) / kBlock;
    if (counter + blocks > 0x10000) return false;  // the 16-bit block counter would wrap
    for (size_t b = 0; b < blocks; ++b, ++counter) {
      uint8_t* block = stream + b * kBlock;
      std::memcpy(block, iv, kSrtpSessionSaltLength);
      block[14] = static_cast<uint8_t>(counter >> 8);
      block[15] = static_cast<uint8_t>(counter);
    }
    int out = 0;
    if (EVP_EncryptUpdate(aes, stream, &out, stream, static_cast<int>(blocks * kBlock)) != 1) return false;
    for (size_t i = 0; i < bytes; ++i) data[i] ^= stream[i];
    data += bytes;
    length -= bytes;
  }
  return true;
}

}  // namespace

struct SrtpCipher::State {
  EVP_CIPHER_CTX* aes = nullptr;
  uint8_t salt[kSrtpSessionSaltLength] = {};
  SHA_CTX inner;  // after the key XOR ipad block
  SHA_CTX outer;  // after the key XOR opad block

  ~State() {
    if (aes) EVP_CIPHER_CTX_free(aes);
    OPENSSL_cleanse(salt, sizeof salt);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

bool DeriveSrtpKey(const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t label, uint8_t* out,
                   size_t length) {
  EVP_CIPHER_CTX* aes = NewAes(masterKey);
  if (!aes) return false;
  // x = key_id XOR master salt, key_id = label || r with r = 0 (48 bits):
  // the label lands on byte 7 of the 14.
  uint8_t iv[kSrtpSessionSaltLength];
  std::memcpy(iv, masterSalt, sizeof iv);
  iv[7] ^= label;
  std::memset(out, 0, length);
  bool ok = XorKeystream(aes, iv, out, length);
  EVP_CIPHER_CTX_free(aes);
  return ok;
}

SrtpCipher::SrtpCipher() = default;
SrtpCipher::~SrtpCipher() = default;

bool SrtpCipher::Init(Keys keys, const uint8_t* masterKey, const uint8_t* masterSalt) {
  if (state_) return false;
  const uint8_t labelBase = keys == Keys::kRtp ? 0 : 3;
  auto state = std::make_unique<State>();
  uint8_t key[kKeyLength];
  uint8_t authKey[kAuthKeyLength];
  bool ok = DeriveSrtpKey(masterKey, masterSalt, labelBase, key, sizeof key) &&
            DeriveSrtpKey(masterKey, masterSalt, labelBase + 1, authKey, sizeof authKey) &&
            DeriveSrtpKey(masterKey, masterSalt, labelBase + 2, state->salt, sizeof state->salt);
  if (ok) {
    state->aes = NewAes(key);
    ok = state->aes != nullptr;
  }
  if (ok) {
    uint8_t pad[kSha1Block];
    std::memset(pad, 0x36, sizeof pad);
    for (size_t i = 0; i < kAuthKeyLength; ++i) pad[i] ^= authKey[i];
    ok = SHA1_Init(&state->inner) == 1 && SHA1_Update(&state->inner, pad, sizeof pad) == 1;
    std::memset(pad, 0x5c, sizeof pad);
    for (size_t i = 0; i < kAuthKeyLength; ++i) pad[i] ^= authKey[i];
    ok = ok && SHA1_Init(&state->outer) == 1 && SHA1_Update(&state->outer, pad, sizeof pad) == 1;
    OPENSSL_cleanse(pad, sizeof pad);
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(authKey, sizeof authKey);
  if (!ok) {
    LogError("Init() - the SRTP session keys could not be set up");
    return false;
  }
  state_ = std::move(state);
  return true;
}

bool SrtpCipher::Crypt(uint32_t ssrc, uint64_t index, uint8_t* data, size_t length) const {
  if (!state_) return false;
  // IV = (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16), without the
  // counter's two bytes.
  uint8_t iv[kSrtpSessionSaltLength];
  std::memcpy(iv, state_->salt, sizeof iv);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  return XorKeystream(state_->aes, iv, data, length);
}

void SrtpCipher::Tag(const uint8_t* data, size_t length, const uint8_t* suffix, size_t suffixLength,
                     uint8_t tag[kSrtpAuthTagLength]) const {
  if (!state_) {
    std::memset(tag, 0, kSrtpAuthTagLength);
    return;
  }
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA_CTX sha = state_->inner;
  SHA1_Update(&sha, data, length);
  if (suffixLength) SHA1_Update(&sha, suffix, suffixLength);
  SHA1_Final(digest, &sha);
  sha = state_->outer;
  SHA1_Update(&sha, digest, sizeof digest);
  SHA1_Final(digest, &sha);
  std::memcpy(tag, digest, kSrtpAuthTagLength);
}

}  // namespace cricket
