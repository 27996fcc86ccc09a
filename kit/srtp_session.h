#pragma once
// One direction of SRTP and SRTCP with AES_CM_128_HMAC_SHA1_80 (RFC 3711),
// keyed from the DTLS-SRTP exporter. The session keys are derived once and
// the cipher and MAC contexts (OpenSSL) are keyed once; a packet costs one
// counter-mode pass and one HMAC. Each SSRC has its own rollover counter and
// replay window, as a stream of libsrtp2 with an "any SSRC" policy has; a
// receiver refuses a replayed packet (a window of 1024 packets) and any
// packet whose tag does not match (compared in constant time).
//
// Not thread-safe: the owner serialises calls (the sending side under its
// send lock, the receiving side on the worker thread).
#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace cricket {

inline constexpr size_t kSrtpMasterKeyLength = 16;
inline constexpr size_t kSrtpMasterSaltLength = 14;
// Room protect needs after the packet.
inline constexpr size_t kSrtpMaxTrailer = 16 + 128 + 4;  // tag, MKI, SRTCP index

class SrtpSession {
 public:
  enum class Direction { kSend, kReceive };
  SrtpSession() = default;
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // key: master key followed by master salt (30 bytes).
  bool Init(Direction direction, const uint8_t* keyAndSalt);
  bool ok() const { return ok_; }

  // In place; capacity must leave kSrtpMaxTrailer bytes after *length.
  bool ProtectRtp(uint8_t* data, size_t capacity, size_t* length);
  bool ProtectRtcp(uint8_t* data, size_t capacity, size_t* length);
  // In place; false for packets that fail authentication or replay checks.
  bool UnprotectRtp(uint8_t* data, size_t* length);
  bool UnprotectRtcp(uint8_t* data, size_t* length);

  static constexpr size_t kTagLength = 10;
  static constexpr uint64_t kReplayWindow = 1024;  // packets, RTP and RTCP alike

 private:
  // The keys of RTP or of RTCP.
  struct Keys {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    uint8_t salt[kSrtpMasterSaltLength] = {};
  };
  // Which indexes of one SSRC were seen: the highest, and a bit for each of
  // the kReplayWindow below it.
  struct ReplayWindow {
    uint64_t highest = 0;
    uint64_t bits[kReplayWindow / 64] = {};
    bool any = false;
    bool Seen(uint64_t index) const;
    bool TooOld(uint64_t index) const { return any && index + kReplayWindow <= highest; }
    void Add(uint64_t index);
  };
  struct Stream {
    uint32_t ssrc = 0;
    ReplayWindow rtp;       // RTP packet index: rollover counter and sequence number
    ReplayWindow rtcp;      // SRTCP index
    uint32_t rtcpSent = 0;  // last SRTCP index sent
    uint64_t lastUse = 0;
  };

  bool InitKeys(Keys* keys, const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t firstLabel);
  static void FreeKeys(Keys* keys);
  Stream* StreamFor(uint32_t ssrc);
  bool Crypt(Keys& keys, uint32_t ssrc, uint64_t index, uint8_t* data, size_t length);
  bool Tag(Keys& keys, const uint8_t* data, size_t length, const uint8_t* suffix, size_t suffixLength,
           uint8_t* tag);

  bool ok_ = false;
  Direction direction_ = Direction::kSend;
  Keys rtp_;
  Keys rtcp_;
  std::vector<Stream> streams_;
  uint64_t uses_ = 0;
};

}  // namespace cricket
