#pragma once
// The crypto of AES_CM_128_HMAC_SHA1_80 (RFC 3711) for one of SRTP or SRTCP
// of one direction: the session encryption key, salt and authentication key
// derived from the master key and salt (key derivation rate 0), an AES-128
// cipher and the HMAC-SHA1 inner and outer states keyed once at Init, so
// that a packet costs its keystream and its two SHA-1 passes, without an
// allocation.
//
// Not thread-safe: the SrtpSession that owns it serialises its calls.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cricket {

inline constexpr size_t kSrtpSessionSaltLength = 14;
inline constexpr size_t kSrtpAuthTagLength = 10;  // HMAC-SHA1 truncated to 80 bits

class SrtpCipher {
 public:
  // Which session keys to derive: SRTP's (labels 0, 1, 2) or SRTCP's (3, 4, 5).
  enum class Keys { kRtp, kRtcp };

  SrtpCipher();
  ~SrtpCipher();
  SrtpCipher(const SrtpCipher&) = delete;
  SrtpCipher& operator=(const SrtpCipher&) = delete;

  // masterKey: 16 bytes; masterSalt: 14 bytes.
  bool Init(Keys keys, const uint8_t* masterKey, const uint8_t* masterSalt);
  bool ok() const { return state_ != nullptr; }

  // XORs the AES-CM keystream of packet `index` of `ssrc` over `data`: the
  // 48-bit SRTP index (ROC and sequence number) or the 31-bit SRTCP index.
  bool Crypt(uint32_t ssrc, uint64_t index, uint8_t* data, size_t length) const;

  // The 80-bit tag: HMAC-SHA1 over `data` followed by `suffix` (SRTP: the
  // rollover counter, 4 bytes; SRTCP: none), its first 10 bytes.
  void Tag(const uint8_t* data, size_t length, const uint8_t* suffix, size_t suffixLength,
           uint8_t tag[kSrtpAuthTagLength]) const;

 private:
  struct State;  // OpenSSL's contexts (srtp_cipher.cpp)
  std::unique_ptr<State> state_;
};

// The AES-CM PRF of RFC 3711 4.3.3 at key derivation rate 0: `length` bytes
// of keystream under the master key, from the master salt with `label` in
// its key_id byte.
bool DeriveSrtpKey(const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t label, uint8_t* out,
                   size_t length);

}  // namespace cricket
