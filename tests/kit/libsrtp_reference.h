#pragma once
// libsrtp2 with the policy the transport used before SrtpSession had its own
// SRTP (AES_CM_128_HMAC_SHA1_80 for RTP and RTCP, any SSRC, a 1024-packet
// replay window, retransmissions allowed on the sending side): the reference
// that the SRTP tests check SrtpSession against, byte for byte, and that the
// SRTP benchmark measures it against. Only the tests and the benchmark link
// libsrtp2.
#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cricket::testing {

class LibsrtpReference {
 public:
  enum class Direction { kSend, kReceive };

  // keyAndSalt: master key followed by master salt (30 bytes).
  LibsrtpReference(Direction direction, const uint8_t* keyAndSalt) {
    // A second srtp_init fails (NSS is set up already); srtp_create says
    // whether the library is usable.
    [[maybe_unused]] static const srtp_err_status_t initialised = srtp_init();
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction == Direction::kSend ? ssrc_any_outbound : ssrc_any_inbound;
    unsigned char key[30];
    std::memcpy(key, keyAndSalt, sizeof key);
    policy.key = key;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    if (srtp_create(&session_, &policy) != srtp_err_status_ok) session_ = nullptr;
  }
  ~LibsrtpReference() {
    if (session_) srtp_dealloc(session_);
  }
  LibsrtpReference(const LibsrtpReference&) = delete;
  LibsrtpReference& operator=(const LibsrtpReference&) = delete;

  bool ok() const { return session_ != nullptr; }

  // In place; the buffer must leave SRTP_MAX_TRAILER_LEN bytes after *length.
  bool ProtectRtp(uint8_t* data, size_t* length) { return Call(srtp_protect, data, length); }
  bool ProtectRtcp(uint8_t* data, size_t* length) { return Call(srtp_protect_rtcp, data, length); }
  bool UnprotectRtp(uint8_t* data, size_t* length) { return Call(srtp_unprotect, data, length); }
  bool UnprotectRtcp(uint8_t* data, size_t* length) { return Call(srtp_unprotect_rtcp, data, length); }

 private:
  template <typename F>
  bool Call(F f, uint8_t* data, size_t* length) {
    if (!session_) return false;
    int len = static_cast<int>(*length);
    if (f(session_, data, &len) != srtp_err_status_ok) return false;
    *length = static_cast<size_t>(len);
    return true;
  }

  srtp_t session_ = nullptr;
};

}  // namespace cricket::testing
