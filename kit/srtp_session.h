#pragma once
// One direction of SRTP (AES_CM_128_HMAC_SHA1_80 for RTP and RTCP, RFC 3711),
// keyed from the DTLS-SRTP exporter. The session keys are derived and the
// ciphers keyed once at Init (SrtpCipher); every SSRC seen gets its own
// rollover counter, replay windows (1024 RTP packets, 128 RTCP packets) and
// SRTCP index, up to kSrtpMaxSsrcs of them: packets of further SSRCs are
// refused. On the sending side a packet whose index was already sent is a
// retransmission and is protected again alike; on the receiving side a
// replayed or too old packet is refused, the tag is checked before anything
// is decrypted, and the state moves only for a packet whose tag checked. The
// first RTP packet of an SSRC is taken with ROC 0, or with ROC 1 when only
// that checks: the sender's sequence numbers wrapped before the first packet
// that reached us (a sender that started high, whose first packets came
// before our keys).
//
// Not thread-safe: the owner serialises calls (the sending side under its
// send lock, the receiving side on the worker thread).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cricket {

inline constexpr size_t kSrtpMasterKeyLength = 16;
inline constexpr size_t kSrtpMasterSaltLength = 14;
// Room protect needs after the packet.
inline constexpr size_t kSrtpMaxTrailer = 16 + 128 + 4;  // tag, MKI, SRTCP index
inline constexpr size_t kSrtpMaxSsrcs = 32;

class SrtpSession {
 public:
  enum class Direction { kSend, kReceive };
  SrtpSession();
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // key: master key followed by master salt (30 bytes).
  bool Init(Direction direction, const uint8_t* keyAndSalt);
  bool ok() const { return state_ != nullptr; }

  // In place; capacity must leave kSrtpMaxTrailer bytes after *length.
  bool ProtectRtp(uint8_t* data, size_t capacity, size_t* length);
  bool ProtectRtcp(uint8_t* data, size_t capacity, size_t* length);
  // In place; false for packets that fail authentication or replay checks.
  bool UnprotectRtp(uint8_t* data, size_t* length);
  bool UnprotectRtcp(uint8_t* data, size_t* length);

 private:
  struct State;  // the keyed ciphers and the SSRCs' streams (srtp_session.cpp)
  std::unique_ptr<State> state_;
};

}  // namespace cricket
