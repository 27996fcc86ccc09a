#include "kit/srtp_session.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace cricket {
namespace {

// RFC 3711 4.3.1: the key derivation labels.
constexpr uint8_t kLabelRtpCipher = 0x00;
constexpr uint8_t kLabelRtcpCipher = 0x03;
constexpr size_t kSessionKeyLength = 16;
constexpr size_t kAuthKeyLength = 20;
constexpr size_t kRtpHeaderLength = 12;
constexpr size_t kRtcpHeaderLength = 8;  // header and the sender's SSRC stay in clear
constexpr size_t kSrtcpIndexLength = 4;
constexpr uint32_t kMaxSrtcpIndex = 0x7fffffff;
constexpr size_t kMaxStreams = 32;

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Write32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The length of an RTP header with its CSRCs and extension, or 0 when the
// packet is shorter than its header says.
size_t RtpHeaderLength(const uint8_t* data, size_t length) {
  if (length < kRtpHeaderLength || (data[0] >> 6) != 2) return 0;
  size_t header = kRtpHeaderLength + 4 * static_cast<size_t>(data[0] & 0x0f);
  if (data[0] & 0x10) {
    if (header + 4 > length) return 0;
    header += 4 + 4 * static_cast<size_t>(Read16(data + header + 2));
  }
  return header <= length ? header : 0;
}

// RFC 3711 3.3.1 and Appendix A: the packet index a sequence number stands
// for, next to the highest index seen. Until the highest passes half the
// sequence space the rollover counter is taken as 0, as libsrtp2 does.
bool EstimateIndex(uint64_t highest, bool any, uint16_t seq, uint64_t* index) {
  constexpr uint64_t kMedian = 1u << 15;
  if (!any || highest <= kMedian) {
    *index = seq;
    return true;
  }
  const uint64_t roc = highest >> 16;
  const uint64_t last = highest & 0xffff;
  uint64_t guess = roc;
  if (last < kMedian) {
    if (seq > last && seq - last > kMedian) {
      if (roc == 0) return false;
      guess = roc - 1;
    }
  } else if (last - kMedian > seq) {
    guess = roc + 1;
  }
  *index = guess << 16 | seq;
  return true;
}

// AES-128 in counter mode from `iv`, over `length` bytes in place.
bool CounterMode(EVP_CIPHER_CTX* ctx, const uint8_t iv[16], uint8_t* data, size_t length) {
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return false;
  int out = 0;
  return length == 0 ||
         (EVP_EncryptUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1 && out == static_cast<int>(length));
}

// RFC 3711 4.3.1 with a key derivation rate of 0: AES-CM keyed with the
// master key, from the master salt with the label in its eighth byte.
bool DeriveKey(const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t label, uint8_t* out, size_t length) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  uint8_t iv[16] = {};
  std::memcpy(iv, masterSalt, kSrtpMasterSaltLength);
  iv[7] ^= label;
  std::memset(out, 0, length);
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, masterKey, nullptr) == 1 &&
                  CounterMode(ctx, iv, out, length);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

bool SrtpSession::ReplayWindow::Seen(uint64_t index) const {
  if (!any || index > highest || index + kReplayWindow <= highest) return false;
  const uint64_t bit = index % kReplayWindow;
  return (bits[bit / 64] >> (bit % 64)) & 1;
}

void SrtpSession::ReplayWindow::Add(uint64_t index) {
  if (any && index + kReplayWindow <= highest) return;
  if (!any || index > highest) {
    // Clear the bits of the indexes that the window now passes over.
    const uint64_t from = any ? highest + 1 : index;
    const uint64_t steps = std::min<uint64_t>(index - from + 1, kReplayWindow);
    for (uint64_t i = 0; i < steps; ++i) {
      const uint64_t bit = (index - i) % kReplayWindow;
      bits[bit / 64] &= ~(uint64_t{1} << (bit % 64));
    }
    highest = index;
    any = true;
  }
  const uint64_t bit = index % kReplayWindow;
  bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

SrtpSession::~SrtpSession() {
  FreeKeys(&rtp_);
  FreeKeys(&rtcp_);
}

void SrtpSession::FreeKeys(Keys* keys) {
  EVP_CIPHER_CTX_free(keys->cipher);
  EVP_MAC_CTX_free(keys->mac);
  keys->cipher = nullptr;
  keys->mac = nullptr;
  OPENSSL_cleanse(keys->salt, sizeof keys->salt);
}

bool SrtpSession::InitKeys(Keys* keys, const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t firstLabel) {
  uint8_t cipherKey[kSessionKeyLength];
  uint8_t authKey[kAuthKeyLength];
  bool ok = DeriveKey(masterKey, masterSalt, firstLabel, cipherKey, sizeof cipherKey) &&
            DeriveKey(masterKey, masterSalt, static_cast<uint8_t>(firstLabel + 1), authKey, sizeof authKey) &&
            DeriveKey(masterKey, masterSalt, static_cast<uint8_t>(firstLabel + 2), keys->salt, sizeof keys->salt);
  if (ok) {
    keys->cipher = EVP_CIPHER_CTX_new();
    ok = keys->cipher && EVP_EncryptInit_ex(keys->cipher, EVP_aes_128_ctr(), nullptr, cipherKey, nullptr) == 1;
  }
  if (ok) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keys->mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);  // the context keeps its own reference
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    ok = keys->mac && EVP_MAC_init(keys->mac, authKey, sizeof authKey, params) == 1;
  }
  OPENSSL_cleanse(cipherKey, sizeof cipherKey);
  OPENSSL_cleanse(authKey, sizeof authKey);
  return ok;
}

bool SrtpSession::Init(Direction direction, const uint8_t* keyAndSalt) {
  if (ok_) return false;
  direction_ = direction;
  const uint8_t* masterKey = keyAndSalt;
  const uint8_t* masterSalt = keyAndSalt + kSrtpMasterKeyLength;
  if (!InitKeys(&rtp_, masterKey, masterSalt, kLabelRtpCipher) ||
      !InitKeys(&rtcp_, masterKey, masterSalt, kLabelRtcpCipher)) {
    FreeKeys(&rtp_);
    FreeKeys(&rtcp_);
    return false;
  }
  streams_.reserve(4);
  ok_ = true;
  return true;
}

SrtpSession::Stream* SrtpSession::StreamFor(uint32_t ssrc) {
  ++uses_;
  for (Stream& s : streams_) {
    if (s.ssrc == ssrc) {
      s.lastUse = uses_;
      return &s;
    }
  }
  if (streams_.size() >= kMaxStreams) {
    // A peer that keeps changing its SSRC does not grow the session: the
    // stream unused longest is forgotten.
    auto oldest = std::min_element(streams_.begin(), streams_.end(),
                                   [](const Stream& a, const Stream& b) { return a.lastUse < b.lastUse; });
    streams_.erase(oldest);
  }
  streams_.push_back(Stream{});
  streams_.back().ssrc = ssrc;
  streams_.back().lastUse = uses_;
  return &streams_.back();
}

// RFC 3711 4.1.1: IV = (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16).
bool SrtpSession::Crypt(Keys& keys, uint32_t ssrc, uint64_t index, uint8_t* data, size_t length) {
  uint8_t iv[16] = {};
  std::memcpy(iv, keys.salt, sizeof keys.salt);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  return CounterMode(keys.cipher, iv, data, length);
}

bool SrtpSession::Tag(Keys& keys, const uint8_t* data, size_t length, const uint8_t* suffix, size_t suffixLength,
                      uint8_t* tag) {
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t out = 0;
  // A null key starts again from the key set at Init.
  if (EVP_MAC_init(keys.mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(keys.mac, data, length) != 1 ||
      (suffixLength > 0 && EVP_MAC_update(keys.mac, suffix, suffixLength) != 1) ||
      EVP_MAC_final(keys.mac, full, &out, sizeof full) != 1 || out < kTagLength) {
    return false;
  }
  std::memcpy(tag, full, kTagLength);
  return true;
}

bool SrtpSession::ProtectRtp(uint8_t* data, size_t capacity, size_t* length) {
  if (!ok_ || direction_ != Direction::kSend || *length + kSrtpMaxTrailer > capacity) return false;
  const size_t header = RtpHeaderLength(data, *length);
  if (header == 0) return false;
  Stream* stream = StreamFor(Read32(data + 8));
  uint64_t index = 0;
  if (!EstimateIndex(stream->rtp.highest, stream->rtp.any, Read16(data + 2), &index)) return false;
  // A packet sent again keeps its index; one older than the window cannot.
  if (stream->rtp.TooOld(index)) return false;
  if (!Crypt(rtp_, stream->ssrc, index, data + header, *length - header)) return false;
  uint8_t roc[4];
  Write32(roc, static_cast<uint32_t>(index >> 16));
  if (!Tag(rtp_, data, *length, roc, sizeof roc, data + *length)) return false;
  *length += kTagLength;
  stream->rtp.Add(index);
  return true;
}

bool SrtpSession::UnprotectRtp(uint8_t* data, size_t* length) {
  if (!ok_ || direction_ != Direction::kReceive || *length < kRtpHeaderLength + kTagLength) return false;
  const size_t body = *length - kTagLength;
  const size_t header = RtpHeaderLength(data, body);
  if (header == 0) return false;
  Stream* stream = StreamFor(Read32(data + 8));
  uint64_t index = 0;
  if (!EstimateIndex(stream->rtp.highest, stream->rtp.any, Read16(data + 2), &index)) return false;
  if (stream->rtp.TooOld(index) || stream->rtp.Seen(index)) return false;  // replayed
  uint8_t roc[4];
  Write32(roc, static_cast<uint32_t>(index >> 16));
  uint8_t tag[kTagLength];
  if (!Tag(rtp_, data, body, roc, sizeof roc, tag) || CRYPTO_memcmp(tag, data + body, kTagLength) != 0) return false;
  if (!Crypt(rtp_, stream->ssrc, index, data + header, body - header)) return false;
  stream->rtp.Add(index);
  *length = body;
  return true;
}

bool SrtpSession::ProtectRtcp(uint8_t* data, size_t capacity, size_t* length) {
  if (!ok_ || direction_ != Direction::kSend || *length < kRtcpHeaderLength || *length + kSrtpMaxTrailer > capacity) {
    return false;
  }
  Stream* stream = StreamFor(Read32(data + 4));
  if (stream->rtcpSent >= kMaxSrtcpIndex) return false;  // the keys are spent
  const uint32_t index = ++stream->rtcpSent;
  if (!Crypt(rtcp_, stream->ssrc, index, data + kRtcpHeaderLength, *length - kRtcpHeaderLength)) return false;
  Write32(data + *length, 0x80000000u | index);  // E flag: encrypted
  *length += kSrtcpIndexLength;
  if (!Tag(rtcp_, data, *length, nullptr, 0, data + *length)) return false;
  *length += kTagLength;
  return true;
}

bool SrtpSession::UnprotectRtcp(uint8_t* data, size_t* length) {
  if (!ok_ || direction_ != Direction::kReceive ||
      *length < kRtcpHeaderLength + kSrtcpIndexLength + kTagLength) {
    return false;
  }
  const size_t signedLength = *length - kTagLength;
  const uint32_t word = Read32(data + signedLength - kSrtcpIndexLength);
  const uint32_t index = word & kMaxSrtcpIndex;
  Stream* stream = StreamFor(Read32(data + 4));
  if (stream->rtcp.TooOld(index) || stream->rtcp.Seen(index)) return false;
  uint8_t tag[kTagLength];
  if (!Tag(rtcp_, data, signedLength, nullptr, 0, tag) || CRYPTO_memcmp(tag, data + signedLength, kTagLength) != 0) {
    return false;
  }
  const size_t body = signedLength - kSrtcpIndexLength;
  if ((word & 0x80000000u) && !Crypt(rtcp_, stream->ssrc, index, data + kRtcpHeaderLength, body - kRtcpHeaderLength)) {
    return false;
  }
  stream->rtcp.Add(index);
  *length = body;
  return true;
}

}  // namespace cricket
