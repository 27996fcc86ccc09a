#pragma once
// One direction of SRTP (AES_CM_128_HMAC_SHA1_80 for RTP and RTCP) on
// libsrtp2, keyed from the DTLS-SRTP exporter.
//
// Not thread-safe: the owner serialises calls (the sending side under its
// send lock, the receiving side on the worker thread).
#include <cstddef>
#include <cstdint>

typedef struct srtp_ctx_t_ srtp_ctx_t;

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
  bool ok() const { return session_ != nullptr; }

  // In place; capacity must leave kSrtpMaxTrailer bytes after *length.
  bool ProtectRtp(uint8_t* data, size_t capacity, size_t* length);
  bool ProtectRtcp(uint8_t* data, size_t capacity, size_t* length);
  // In place; false for packets that fail authentication or replay checks.
  bool UnprotectRtp(uint8_t* data, size_t* length);
  bool UnprotectRtcp(uint8_t* data, size_t* length);

 private:
  srtp_ctx_t* session_ = nullptr;
};

}  // namespace cricket
