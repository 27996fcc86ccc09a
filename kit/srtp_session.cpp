#include "kit/srtp_session.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "common/logging.h"

namespace cricket {
namespace {

bool InitLibrary() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = srtp_init() == srtp_err_status_ok;
    if (!ok) quvo::logging::Log(quvo::logging::Error, "SrtpSession::Init() - srtp_init failed", FILLOG);
  });
  return ok;
}

}  // namespace

static_assert(kSrtpMaxTrailer >= SRTP_MAX_TRAILER_LEN + 4);

SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(session_);
}

bool SrtpSession::Init(Direction direction, const uint8_t* keyAndSalt) {
  if (session_ || !InitLibrary()) return false;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = direction == Direction::kSend ? ssrc_any_outbound : ssrc_any_inbound;
  unsigned char key[kSrtpMasterKeyLength + kSrtpMasterSaltLength];
  std::memcpy(key, keyAndSalt, sizeof key);
  policy.key = key;
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  srtp_err_status_t status = srtp_create(&session, &policy);
  std::memset(key, 0, sizeof key);
  if (status != srtp_err_status_ok) return false;
  session_ = session;
  return true;
}

bool SrtpSession::ProtectRtp(uint8_t* data, size_t capacity, size_t* length) {
  if (!session_ || *length + kSrtpMaxTrailer > capacity || *length < 12) return false;
  int len = static_cast<int>(*length);
  if (srtp_protect(session_, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}

bool SrtpSession::ProtectRtcp(uint8_t* data, size_t capacity, size_t* length) {
  if (!session_ || *length + kSrtpMaxTrailer > capacity || *length < 8) return false;
  int len = static_cast<int>(*length);
  if (srtp_protect_rtcp(session_, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}

bool SrtpSession::UnprotectRtp(uint8_t* data, size_t* length) {
  if (!session_ || *length < 12) return false;
  int len = static_cast<int>(*length);
  if (srtp_unprotect(session_, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}

bool SrtpSession::UnprotectRtcp(uint8_t* data, size_t* length) {
  if (!session_ || *length < 8) return false;
  int len = static_cast<int>(*length);
  if (srtp_unprotect_rtcp(session_, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}

}  // namespace cricket
