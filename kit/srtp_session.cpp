#include "kit/srtp_session.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <string>

#include "common/logging.h"
#include "kit/srtp_cipher.h"
#include "kit/srtp_window.h"

namespace cricket {
namespace {

constexpr size_t kRtpHeader = 12;
constexpr size_t kRtcpHeader = 8;      // V/P/RC, PT, length, sender SSRC: sent in the clear
constexpr size_t kSrtcpIndexSize = 4;  // E flag and 31-bit SRTCP index
constexpr uint32_t kSrtcpEncrypted = 0x80000000;
constexpr uint32_t kMaxSrtcpIndex = 0x7FFFFFFF;
constexpr size_t kRtpReplayWindow = 1024;
constexpr size_t kRtcpReplayWindow = 128;

static_assert(kSrtpMaxTrailer >= kSrtpAuthTagLength + kSrtcpIndexSize);

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Read32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Write32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Bytes of the RTP header with its CSRCs and extension block (the part sent
// in the clear), or 0 when they do not fit in `length` bytes.
size_t RtpHeaderLength(const uint8_t* data, size_t length) {
  if (length < kRtpHeader) return 0;
  size_t header = kRtpHeader + 4 * size_t{data[0] & 0x0Fu};
  if (data[0] & 0x10) {
    if (header + 4 > length) return 0;
    header += 4 + 4 * size_t{Read16(data + header + 2)};
  }
  return header <= length ? header : 0;
}

// Whether the tag after the first `body` bytes of an SRTP packet checks
// with the rollover counter of `index`.
bool RtpTagMatches(const SrtpCipher& cipher, const uint8_t* data, size_t body, uint64_t index) {
  uint8_t roc[4];
  Write32(roc, static_cast<uint32_t>(index >> 16));
  uint8_t tag[kSrtpAuthTagLength];
  cipher.Tag(data, body, roc, sizeof roc, tag);
  return CRYPTO_memcmp(tag, data + body, sizeof tag) == 0;
}

}  // namespace

struct SrtpSession::State {
  struct Stream {
    uint32_t ssrc = 0;
    SrtpReplayWindow<kRtpReplayWindow> rtp;
    SrtpReplayWindow<kRtcpReplayWindow> rtcp;  // receiving
    uint32_t rtcpSent = 0;                     // sending: the last SRTCP index
    bool rtpAuthenticated = false;             // receiving: an RTP packet's tag checked
  };

  SrtpCipher rtp;
  SrtpCipher rtcp;
  std::array<Stream, kSrtpMaxSsrcs> streams;
  size_t count = 0;
  size_t last = 0;  // the stream found last: most packets are of the same SSRC
  bool fullLogged = false;

  Stream* Find(uint32_t ssrc) {
    if (last < count && streams[last].ssrc == ssrc) return &streams[last];
    for (size_t i = 0; i < count; ++i) {
      if (streams[i].ssrc == ssrc) {
        last = i;
        return &streams[i];
      }
    }
    return nullptr;
  }

  // A new SSRC's stream; nullptr when there is no room left.
  Stream* Add(uint32_t ssrc) {
    if (count == streams.size()) {
      if (!fullLogged) {
        fullLogged = true;
        quvo::logging::Log(quvo::logging::Error,
                           "SrtpSession::Add() - More than " + std::to_string(kSrtpMaxSsrcs) +
                               " SSRCs in one session; the packets of further SSRCs are dropped",
                           FILLOG);
      }
      return nullptr;
    }
    last = count++;
    streams[last] = Stream{};
    streams[last].ssrc = ssrc;
    return &streams[last];
  }

  Stream* FindOrAdd(uint32_t ssrc) {
    Stream* stream = Find(ssrc);
    return stream ? stream : Add(ssrc);
  }
};

SrtpSession::SrtpSession() = default;
SrtpSession::~SrtpSession() = default;

bool SrtpSession::Init(Direction direction, const uint8_t* keyAndSalt) {
  // Both directions keep the same state; the sending side is the one that
  // protects, the receiving side the one that unprotects.
  (void)direction;
  if (state_) return false;
  auto state = std::make_unique<State>();
  const uint8_t* salt = keyAndSalt + kSrtpMasterKeyLength;
  if (!state->rtp.Init(SrtpCipher::Keys::kRtp, keyAndSalt, salt) ||
      !state->rtcp.Init(SrtpCipher::Keys::kRtcp, keyAndSalt, salt)) {
    return false;
  }
  state_ = std::move(state);
  return true;
}

bool SrtpSession::ProtectRtp(uint8_t* data, size_t capacity, size_t* length) {
  if (!state_ || *length + kSrtpMaxTrailer > capacity || *length < kRtpHeader) return false;
  const size_t header = RtpHeaderLength(data, *length);
  if (header == 0) return false;
  const uint32_t ssrc = Read32(data + 8);
  State::Stream* stream = state_->FindOrAdd(ssrc);
  if (!stream) return false;
  const uint64_t index = EstimateSrtpIndex(stream->rtp.highest(), Read16(data + 2));
  if (index > kSrtpMaxIndex) return false;
  switch (stream->rtp.Check(index)) {
    case SrtpReplayWindow<kRtpReplayWindow>::Verdict::kTooOld:
      return false;
    case SrtpReplayWindow<kRtpReplayWindow>::Verdict::kReplayed:
      break;  // a retransmission: the same index gives the same bytes
    case SrtpReplayWindow<kRtpReplayWindow>::Verdict::kNew:
      stream->rtp.Add(index);
      break;
  }
  if (!state_->rtp.Crypt(ssrc, index, data + header, *length - header)) return false;
  uint8_t roc[4];
  Write32(roc, static_cast<uint32_t>(index >> 16));
  state_->rtp.Tag(data, *length, roc, sizeof roc, data + *length);
  *length += kSrtpAuthTagLength;
  return true;
}

bool SrtpSession::ProtectRtcp(uint8_t* data, size_t capacity, size_t* length) {
  if (!state_ || *length + kSrtpMaxTrailer > capacity || *length < kRtcpHeader) return false;
  const uint32_t ssrc = Read32(data + 4);
  State::Stream* stream = state_->FindOrAdd(ssrc);
  if (!stream || stream->rtcpSent >= kMaxSrtcpIndex) return false;  // the index space is used up
  const uint32_t index = ++stream->rtcpSent;
  if (!state_->rtcp.Crypt(ssrc, index, data + kRtcpHeader, *length - kRtcpHeader)) return false;
  Write32(data + *length, kSrtcpEncrypted | index);
  *length += kSrtcpIndexSize;
  state_->rtcp.Tag(data, *length, nullptr, 0, data + *length);
  *length += kSrtpAuthTagLength;
  return true;
}

bool SrtpSession::UnprotectRtp(uint8_t* data, size_t* length) {
  if (!state_ || *length < kRtpHeader + kSrtpAuthTagLength) return false;
  const size_t body = *length - kSrtpAuthTagLength;
  const size_t header = RtpHeaderLength(data, *length);
  if (header == 0 || header > body) return false;
  const uint32_t ssrc = Read32(data + 8);
  State::Stream* stream = state_->Find(ssrc);
  const bool first = !stream || !stream->rtpAuthenticated;
  // An SSRC's first packet is taken with ROC 0 (its index is its sequence
  // number), as the sender's own first packet has it; its window is still
  // empty, so it cannot be a replay.
  uint64_t index = first ? Read16(data + 2) : EstimateSrtpIndex(stream->rtp.highest(), Read16(data + 2));
  if (index > kSrtpMaxIndex) return false;
  if (!first && stream->rtp.Check(index) != SrtpReplayWindow<kRtpReplayWindow>::Verdict::kNew) return false;
  if (!RtpTagMatches(state_->rtp, data, body, index)) {
    // A sender that started high may have wrapped before the first packet
    // that reached us (our keys came after its first packets): with ROC 0
    // every later packet would fail too, and the stream would stay silent.
    // Until one packet of the SSRC has checked, ROC 1 is tried as well; only
    // a tag that checks with it moves the ROC.
    if (!first) return false;
    index += uint64_t{1} << 16;
    if (!RtpTagMatches(state_->rtp, data, body, index)) return false;
  }
  if (!stream) stream = state_->Add(ssrc);
  if (!stream || !state_->rtp.Crypt(ssrc, index, data + header, body - header)) return false;
  stream->rtp.Add(index);
  stream->rtpAuthenticated = true;
  *length = body;
  return true;
}

bool SrtpSession::UnprotectRtcp(uint8_t* data, size_t* length) {
  if (!state_ || *length < kRtcpHeader + kSrtcpIndexSize + kSrtpAuthTagLength) return false;
  const size_t authenticated = *length - kSrtpAuthTagLength;
  const size_t body = authenticated - kSrtcpIndexSize;
  const uint32_t trailer = Read32(data + body);
  if (!(trailer & kSrtcpEncrypted)) return false;  // this session always encrypts SRTCP
  const uint32_t index = trailer & kMaxSrtcpIndex;
  const uint32_t ssrc = Read32(data + 4);
  State::Stream* stream = state_->Find(ssrc);
  if (stream && stream->rtcp.Check(index) != SrtpReplayWindow<kRtcpReplayWindow>::Verdict::kNew) return false;
  uint8_t tag[kSrtpAuthTagLength];
  state_->rtcp.Tag(data, authenticated, nullptr, 0, tag);
  if (CRYPTO_memcmp(tag, data + authenticated, sizeof tag) != 0) return false;
  if (!stream) stream = state_->Add(ssrc);
  if (!stream || !state_->rtcp.Crypt(ssrc, index, data + kRtcpHeader, body - kRtcpHeader)) return false;
  stream->rtcp.Add(index);
  *length = body;
  return true;
}

}  // namespace cricket
