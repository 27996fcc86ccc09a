// SRTP protect and unprotect per packet, SrtpSession against libsrtp2 with
// the policy the transport used before (AES_CM_128_HMAC_SHA1_80): a 10 ms
// Opus RTP packet (12-byte header, one header extension word, 100 bytes of
// payload) and an RTCP sender report with one report block. Prints the median
// over rounds of the microseconds per packet.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "kit/srtp_session.h"
#include "tests/kit/libsrtp_reference.h"

namespace {

using cricket::SrtpSession;
using cricket::testing::LibsrtpReference;
using Clock = std::chrono::steady_clock;
using Packets = std::vector<std::vector<uint8_t>>;
// In place on `data`, with room for the trailer after *length.
using Transform = std::function<bool(uint8_t* data, size_t* length)>;

constexpr int kRounds = 31;
// 31 rounds is an odd count, so the median is exactly the 16th sorted value (index 15).
constexpr int kPerRound = 2000;
// Room for a full 1500-byte packet plus the trailer that protecting appends.
constexpr size_t kBuffer = 1500 + cricket::kSrtpMaxTrailer;

std::vector<uint8_t> RtpPacket(uint16_t seq) {
  // The sequence number sits in bytes 2 and 3, high byte first, which ProtectUs overwrites on each
  // copy; the packet is 20 + 100 = 120 bytes.
  std::vector<uint8_t> p = {0x90, 111, uint8_t(seq >> 8), uint8_t(seq), 0x11, 0x22, 0x33, 0x44,
                            0x0A, 0x0B, 0x0C, 0x0D, 0xBE, 0xDE, 0x00, 0x01, 0x10, 0x7F, 0, 0};
  for (int i = 0; i < 100; ++i) p.push_back(uint8_t(i * 7));
  return p;
}

std::vector<uint8_t> RtcpPacket() {
  std::vector<uint8_t> p = {0x81, 200, 0x00, 0x0C, 0x0A, 0x0B, 0x0C, 0x0D};
  for (int i = 0; i < 44; ++i) p.push_back(uint8_t(i * 3));
  return p;
}

// seq is ignored for RTCP.
std::vector<uint8_t> Packet(bool rtcp, uint16_t seq) { return rtcp ? RtcpPacket() : RtpPacket(seq); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // v is taken by value, so sorting leaves the caller's vector alone; it must not be empty.
  return v[v.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Protect: the packet copied into the buffer, its sequence number set, protected.
double ProtectUs(bool rtcp, const Transform& protect) {
  std::vector<double> perRound;
  std::vector<uint8_t> buffer(kBuffer);
  uint16_t seq = 0;
  for (int r = 0; r < kRounds; ++r) {
    // Built outside the timed section, so only the copy and the protect are measured.
    const std::vector<uint8_t> packet = Packet(rtcp, 0);
    auto start = Clock::now();
    // seq keeps counting across rounds: 31 × 2000 = 62000 packets, below 65536, so the 16-bit
    // number never wraps here.
    for (int i = 0; i < kPerRound; ++i, ++seq) {
      // Protect works in place and lengthens the packet, so each iteration first restores the
      // plain packet.
      std::memcpy(buffer.data(), packet.data(), packet.size());
      if (!rtcp) {
        buffer[2] = uint8_t(seq >> 8);
        buffer[3] = uint8_t(seq);
      }
      // length goes in as the plain size and comes back as the protected size, trailer included.
      size_t length = packet.size();
      if (!protect(buffer.data(), &length)) {
        std::printf("protect failed\n");
        return -1;
      }
    }
    // Round time divided by 2000 gives microseconds per packet.
    perRound.push_back(Micros(Clock::now() - start) / kPerRound);
  }
  return Median(perRound);
}

// Unprotect: each round's packets protected beforehand (not timed), then each
// copied into the buffer and unprotected.
double UnprotectUs(bool rtcp, const Transform& protect, const Transform& unprotect) {
  std::vector<double> perRound;
  std::vector<uint8_t> buffer(kBuffer);
  Packets protectedPackets(kPerRound);
  uint16_t seq = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (auto& p : protectedPackets) {
      // Each packet gets its own sequence number, continuing across rounds.
      p = Packet(rtcp, seq++);
      size_t length = p.size();
      // Grown to kBuffer so protect has room for the trailer, then cut to the protected length
      // below.
      p.resize(kBuffer);
      if (!protect(p.data(), &length)) return -1;
      p.resize(length);
    }
    auto start = Clock::now();
    for (const auto& p : protectedPackets) {
      // The copy is timed, as in ProtectUs, so both measurements include one memcpy per packet.
      std::memcpy(buffer.data(), p.data(), p.size());
      size_t length = p.size();
      if (!unprotect(buffer.data(), &length)) {
        std::printf("unprotect failed\n");
        return -1;
      }
    }
    perRound.push_back(Micros(Clock::now() - start) / kPerRound);
  }
  return Median(perRound);
}

// Zero until main fills it, which happens before any Ours or Theirs is built.
uint8_t g_key[cricket::kSrtpMasterKeyLength + cricket::kSrtpMasterSaltLength];

struct Ours {
  // Two sessions with one key: receive can unprotect what send protected.
  SrtpSession send, receive;
  Ours() {
    send.Init(SrtpSession::Direction::kSend, g_key);
    receive.Init(SrtpSession::Direction::kReceive, g_key);
  }
  Transform Protect(bool rtcp) {
    // The lambda captures this, so the Ours object must outlive the Transform; main keeps each
    // object in a block around its use.
    return [this, rtcp](uint8_t* d, size_t* n) {
      // SrtpSession is given the buffer's capacity, kBuffer, to bound the trailer it appends.
      return rtcp ? send.ProtectRtcp(d, kBuffer, n) : send.ProtectRtp(d, kBuffer, n);
    };
  }
  Transform Unprotect(bool rtcp) {
    return [this, rtcp](uint8_t* d, size_t* n) {
      return rtcp ? receive.UnprotectRtcp(d, n) : receive.UnprotectRtp(d, n);
    };
  }
};

struct Theirs {
  LibsrtpReference send{LibsrtpReference::Direction::kSend, g_key};
  LibsrtpReference receive{LibsrtpReference::Direction::kReceive, g_key};
  Transform Protect(bool rtcp) {
    return [this, rtcp](uint8_t* d, size_t* n) { return rtcp ? send.ProtectRtcp(d, n) : send.ProtectRtp(d, n); };
  }
  Transform Unprotect(bool rtcp) {
    return [this, rtcp](uint8_t* d, size_t* n) {
      return rtcp ? receive.UnprotectRtcp(d, n) : receive.UnprotectRtp(d, n);
    };
  }
};

}  // namespace

int main() {
  // Each byte is computed from its index, so every run uses the same key for both implementations.
  for (size_t i = 0; i < sizeof g_key; ++i) g_key[i] = uint8_t(0x41 + i * 13);
  std::printf("SRTP AES_CM_128_HMAC_SHA1_80, us per packet (median of %d rounds of %d)\n", kRounds, kPerRound);
  std::printf("%-16s %10s %10s %8s\n", "", "ours", "libsrtp2", "ratio");
  for (bool rtcp : {false, true}) {
    const char* kind = rtcp ? "rtcp" : "rtp";
    double oursProtect, theirsProtect, oursUnprotect, theirsUnprotect;
    {
      // A new object per measurement, so each starts from a freshly initialised session.
      Ours ours;
      oursProtect = ProtectUs(rtcp, ours.Protect(rtcp));
    }
    {
      Theirs theirs;
      theirsProtect = ProtectUs(rtcp, theirs.Protect(rtcp));
    }
    {
      Ours ours;
      oursUnprotect = UnprotectUs(rtcp, ours.Protect(rtcp), ours.Unprotect(rtcp));
    }
    {
      Theirs theirs;
      theirsUnprotect = UnprotectUs(rtcp, theirs.Protect(rtcp), theirs.Unprotect(rtcp));
    }
    std::printf("%-4s %-11s %10.3f %10.3f %8.1f\n", kind, "protect", oursProtect, theirsProtect,
                theirsProtect / oursProtect);
    std::printf("%-4s %-11s %10.3f %10.3f %8.1f\n", kind, "unprotect", oursUnprotect, theirsUnprotect,
                theirsUnprotect / oursUnprotect);
  }
  return 0;
}
