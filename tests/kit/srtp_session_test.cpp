// SrtpSession against libsrtp2 (tests/kit/libsrtp_reference.h) packet by
// packet: the same keys give byte-identical protected packets, each side
// unprotects what the other protected, and the receiving sides agree on every
// packet they refuse (replays, tampering, packets too old), across rollover
// counter wraps and with reordering, save one case where ours hears more (a
// stream first heard after its sender's wrap); plus the key derivation of
// RFC 3711 B.3 and the index estimate and replay window on their own.
#include "kit/srtp_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/srtp_cipher.h"
#include "kit/srtp_window.h"
#include "tests/kit/libsrtp_reference.h"
#include "tests/support/log_capture.h"

namespace cricket {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::LibsrtpReference;

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes MasterKey(uint8_t seed) {
  Bytes key(kSrtpMasterKeyLength + kSrtpMasterSaltLength);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 29);
  return key;
}

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

struct Packet {
  bool rtcp = false;
  Bytes bytes;
};

// RTP: `csrcs` CSRCs, an extension block of `extensionWords` words when not
// negative, `payload` bytes, and `padding` bytes of RTP padding.
Packet Rtp(uint32_t ssrc, uint16_t seq, size_t payload = 40, int csrcs = 0, int extensionWords = -1,
           uint8_t padding = 0) {
  Bytes b = {static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (extensionWords >= 0 ? 0x10 : 0) | csrcs), 111,
             static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  Put32(b, 960u * seq);
  Put32(b, ssrc);
  for (int i = 0; i < csrcs; ++i) Put32(b, 0xC0000000u + static_cast<uint32_t>(i));
  if (extensionWords >= 0) {
    Put32(b, 0xBEDE0000u | static_cast<uint32_t>(extensionWords));
    for (int i = 0; i < extensionWords; ++i) Put32(b, 0x10FF0000u + static_cast<uint32_t>(i));
  }
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(seq * 31 + i));
  for (int i = 1; i <= padding; ++i) b.push_back(i == padding ? padding : 0);
  return {false, b};
}

// RTCP sender report with `blocks` report blocks.
Packet Rtcp(uint32_t ssrc, uint8_t blocks = 1) {
  Bytes b = {static_cast<uint8_t>(0x80 | blocks), 200, 0, static_cast<uint8_t>(6 + 6 * blocks)};
  Put32(b, ssrc);
  for (int i = 0; i < 20 + 24 * blocks; ++i) b.push_back(static_cast<uint8_t>(i * 7 + blocks));
  return {true, b};
}

std::vector<Packet> RtpSeqs(uint32_t ssrc, std::initializer_list<int> seqs) {
  std::vector<Packet> out;
  for (int s : seqs) out.push_back(Rtp(ssrc, static_cast<uint16_t>(s)));
  return out;
}

// One side's protect or unprotect on a copy of the packet; the result's
// bytes are empty when the call refused it.
struct Side {
  explicit Side(SrtpSession::Direction direction, const Bytes& key)
      : reference(direction == SrtpSession::Direction::kSend ? LibsrtpReference::Direction::kSend
                                                              : LibsrtpReference::Direction::kReceive,
                  key.data()) {
    EXPECT_TRUE(ours.Init(direction, key.data()));
    EXPECT_TRUE(reference.ok());
  }

  Bytes Protect(const Packet& p, bool useReference) {
    Bytes b = p.bytes;
    size_t length = b.size();
    b.resize(length + kSrtpMaxTrailer);
    bool ok = useReference ? (p.rtcp ? reference.ProtectRtcp(b.data(), &length) : reference.ProtectRtp(b.data(), &length))
                           : (p.rtcp ? ours.ProtectRtcp(b.data(), b.size(), &length)
                                     : ours.ProtectRtp(b.data(), b.size(), &length));
    b.resize(ok ? length : 0);
    return b;
  }

  Bytes Unprotect(bool rtcp, Bytes b, bool useReference) {
    size_t length = b.size();
    bool ok = useReference ? (rtcp ? reference.UnprotectRtcp(b.data(), &length) : reference.UnprotectRtp(b.data(), &length))
                           : (rtcp ? ours.UnprotectRtcp(b.data(), &length) : ours.UnprotectRtp(b.data(), &length));
    b.resize(ok ? length : 0);
    return b;
  }

  SrtpSession ours;
  LibsrtpReference reference;
};

// Each packet protected by one sender of ours, which must give the bytes
// libsrtp2 gives.
std::vector<Bytes> ProtectedByBoth(const Bytes& key, const std::vector<Packet>& packets) {
  Side sender(SrtpSession::Direction::kSend, key);
  std::vector<Bytes> protectedPackets;
  for (const Packet& p : packets) {
    protectedPackets.push_back(sender.Protect(p, false));
    EXPECT_EQ(protectedPackets.back(), sender.Protect(p, true));
    EXPECT_FALSE(protectedPackets.back().empty());
  }
  return protectedPackets;
}

TEST(SrtpSessionTest, KeyDerivationMatchesRfc3711Vectors) {
  // RFC 3711 B.3.
  const Bytes masterKey = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes masterSalt = Hex("0EC675AD498AFEEBB6960B3AABE6");
  struct Row {
    uint8_t label;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {0, "C61E7A93744F39EE10734AFE3FF7A087"},
      {1, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
      {2, "30CBBC08863D8C85D49DB34A9AE1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Bytes expected = Hex(row.expected);
    Bytes out(expected.size());
    ASSERT_TRUE(DeriveSrtpKey(masterKey.data(), masterSalt.data(), row.label, out.data(), out.size()));
    EXPECT_EQ(out, expected);
  }
}

TEST(SrtpSessionTest, IndexEstimateFollowsTheRolloverCounter) {
  struct Row {
    std::string name;
    uint64_t highest;
    uint16_t seq;
    uint64_t expected;
  };
  const std::vector<Row> rows = {
      {"nothing yet", 0, 40000, 40000},
      {"first half of ROC 0: no ROC below 0", 100, 65000, 65000},
      {"forward in ROC 0", 40000, 40010, 40010},
      {"wrap to ROC 1", 65535, 0, 0x10000},
      {"late packet from before the wrap", 0x10001, 65534, 65534},
      {"late packet, ROC 3", (3ull << 16) | 5, 65000, (2ull << 16) | 65000},
      {"just under half a space ahead", (7ull << 16) | 40000, 7231, (8ull << 16) | 7231},
      {"half a space behind stays in the ROC", (7ull << 16) | 40000, 7232, (7ull << 16) | 7232},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EstimateSrtpIndex(row.highest, row.seq), row.expected);
  }
}

TEST(SrtpSessionTest, ReplayWindowTakesEachIndexOnceWithinItsWidth) {
  using Window = SrtpReplayWindow<128>;
  using V = Window::Verdict;
  struct Step {
    uint64_t index;
    V verdict;
  };
  const std::vector<Step> steps = {
      {0, V::kNew},      {0, V::kReplayed}, {5, V::kNew},       {3, V::kNew},     {3, V::kReplayed},
      {200, V::kNew},    {72, V::kTooOld},  {73, V::kNew},      {73, V::kReplayed}, {5, V::kTooOld},
      {263, V::kNew},    {200, V::kReplayed}, {136, V::kNew},   {135, V::kTooOld}, {100000, V::kNew},
      {99873, V::kNew},  {99872, V::kTooOld}, {263, V::kTooOld},
  };
  Window window;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ", index " + std::to_string(steps[i].index));
    ASSERT_EQ(window.Check(steps[i].index), steps[i].verdict);
    if (steps[i].verdict == V::kNew) window.Add(steps[i].index);
  }
}

// Sending: ours and libsrtp2, given the same keys and packets, protect to the
// same bytes and refuse the same packets; each side's receiver unprotects the
// other's packets back to the original, agreeing on the retransmissions it
// refuses as replays.
TEST(SrtpSessionTest, ProtectIsByteIdenticalToLibsrtpAndEachUnprotectsTheOther) {
  struct Case {
    std::string name;
    std::vector<Packet> packets;
  };
  auto concat = [](std::vector<std::vector<Packet>> parts) {
    std::vector<Packet> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  std::vector<Packet> longRun;
  for (int i = 0; i < 70000; i += 97) longRun.push_back(Rtp(0x42, static_cast<uint16_t>(60000 + i), 20));
  const std::vector<Case> cases = {
      {"plain run", RtpSeqs(0x11223344, {1, 2, 3, 4})},
      {"csrcs, extension, padding, sizes",
       {Rtp(7, 10, 0), Rtp(7, 11, 1, 2), Rtp(7, 12, 100, 0, 0), Rtp(7, 13, 33, 0, 3), Rtp(7, 14, 57, 15, 2),
        Rtp(7, 15, 20, 1, 1, 4), Rtp(7, 16, 1200, 0, 1), Rtp(7, 17, 1400, 3, -1, 255)}},
      {"wrap in order", RtpSeqs(0xDEADBEEF, {65533, 65534, 65535, 0, 1, 2})},
      {"wrap reordered, with a retransmission", RtpSeqs(9, {65532, 65534, 0, 65533, 65535, 1, 0, 3, 2, 65535})},
      {"start past half, long run over two wraps", longRun},
      {"far behind the window is refused", RtpSeqs(5, {3000, 3001, 1000, 1977, 1978, 2500, 3002})},
      {"rtcp interleaved, several ssrcs",
       concat({RtpSeqs(1, {100}), {Rtcp(1), Rtcp(2, 0)}, RtpSeqs(2, {65535, 0}), {Rtcp(1, 3), Rtcp(1)},
               RtpSeqs(1, {101}), {Rtcp(2, 2)}})},
  };
  const Bytes key = MasterKey(0x11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side sender(SrtpSession::Direction::kSend, key);
    Side receiver(SrtpSession::Direction::kReceive, key);
    for (size_t i = 0; i < c.packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const Packet& p = c.packets[i];
      Bytes ours = sender.Protect(p, false);
      Bytes theirs = sender.Protect(p, true);
      ASSERT_EQ(ours, theirs);
      if (ours.empty()) continue;
      EXPECT_EQ(ours.size(), p.bytes.size() + (p.rtcp ? 14 : 10));
      Bytes oursFromTheirs = receiver.Unprotect(p.rtcp, theirs, false);
      Bytes theirsFromOurs = receiver.Unprotect(p.rtcp, ours, true);
      EXPECT_EQ(oursFromTheirs.empty(), theirsFromOurs.empty());
      if (!oursFromTheirs.empty()) {
        EXPECT_EQ(oursFromTheirs, p.bytes);
      }
      if (!theirsFromOurs.empty()) {
        EXPECT_EQ(theirsFromOurs, p.bytes);
      }
    }
  }
}

// A retransmission within the window is protected again to the same bytes;
// a packet 1024 or more behind the highest sent is refused.
TEST(SrtpSessionTest, RetransmissionAndFarBehindOnTheSendingSide) {
  const Bytes key = MasterKey(0x23);
  Side sender(SrtpSession::Direction::kSend, key);
  Bytes first = sender.Protect(Rtp(5, 3000), false);
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(sender.Protect(Rtp(5, 4023), false).empty());
  EXPECT_EQ(sender.Protect(Rtp(5, 3000), false), first);
  EXPECT_TRUE(sender.Protect(Rtp(5, 2999), false).empty());
}

enum class Tamper { kNone, kTag, kPayload, kHeader, kSrtcpIndex };

struct Delivery {
  size_t packet;  // into the case's sent packets
  Tamper tamper;
  bool accepted;
};

Bytes Tampered(Bytes b, Tamper tamper, bool rtcp) {
  switch (tamper) {
    case Tamper::kNone:
      break;
    case Tamper::kTag:
      b.back() ^= 0x01;
      break;
    case Tamper::kPayload:
      b[b.size() - 12] ^= 0x80;
      break;
    case Tamper::kHeader:
      b[rtcp ? 1 : 3] ^= rtcp ? 0x00 : 0x40;  // RTCP: the sender SSRC below
      if (rtcp) b[7] ^= 0x01;
      break;
    case Tamper::kSrtcpIndex:
      b[b.size() - 11] ^= 0x01;
      break;
  }
  return b;
}

// The packets of `sent`, protected, delivered to one receiving side of each
// implementation as `delivered` says (order, copies, tampering): ours accepts
// what each delivery says, libsrtp2 what libsrtpAccepts says (the same as
// ours when it is empty), and a packet accepted is the packet sent.
void ExpectDeliveries(const Bytes& key, const std::vector<Packet>& sent, const std::vector<Delivery>& delivered,
                      const std::vector<bool>& libsrtpAccepts = {}) {
  if (!libsrtpAccepts.empty()) {
    ASSERT_EQ(libsrtpAccepts.size(), delivered.size());
  }
  const std::vector<Bytes> protectedPackets = ProtectedByBoth(key, sent);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Side receiver(SrtpSession::Direction::kReceive, key);
  for (size_t i = 0; i < delivered.size(); ++i) {
    const Delivery& d = delivered[i];
    SCOPED_TRACE("delivery " + std::to_string(i) + " of packet " + std::to_string(d.packet));
    const Packet& p = sent[d.packet];
    const bool libsrtpAccepted = libsrtpAccepts.empty() ? d.accepted : libsrtpAccepts[i];
    Bytes wire = Tampered(protectedPackets[d.packet], d.tamper, p.rtcp);
    Bytes ours = receiver.Unprotect(p.rtcp, wire, false);
    Bytes theirs = receiver.Unprotect(p.rtcp, wire, true);
    EXPECT_EQ(!ours.empty(), d.accepted);
    EXPECT_EQ(!theirs.empty(), libsrtpAccepted);
    if (d.accepted) {
      EXPECT_EQ(ours, p.bytes);
    }
    if (libsrtpAccepted) {
      EXPECT_EQ(theirs, p.bytes);
    }
  }
}

// Receiving: packets protected in the order sent, delivered in another order,
// some again, some tampered with; ours and libsrtp2 accept and refuse the
// same ones, as expected, and give the same plaintext. A refused packet moves
// no state: the genuine packet after a tampered copy is still accepted, and
// a tampered packet far ahead makes no later packet too old.
TEST(SrtpSessionTest, UnprotectRefusesWhatLibsrtpRefuses) {
  struct Case {
    std::string name;
    std::vector<Packet> sent;
    std::vector<Delivery> delivered;
  };
  std::vector<Packet> rtcpRun;
  for (int i = 0; i < 300; ++i) rtcpRun.push_back(Rtcp(0x77, static_cast<uint8_t>(i % 3)));
  const Tamper N = Tamper::kNone;
  const std::vector<Case> cases = {
      {"in order", RtpSeqs(1, {10, 11, 12}), {{0, N, true}, {1, N, true}, {2, N, true}}},
      {"replayed", RtpSeqs(1, {10, 11, 12}), {{0, N, true}, {1, N, true}, {1, N, false}, {2, N, true}, {0, N, false}}},
      {"wrap in order", RtpSeqs(2, {65534, 65535, 0, 1}), {{0, N, true}, {1, N, true}, {2, N, true}, {3, N, true}}},
      {"wrap reordered",
       RtpSeqs(2, {65533, 65534, 65535, 0, 1, 2}),
       {{0, N, true}, {3, N, true}, {1, N, true}, {5, N, true}, {2, N, true}, {4, N, true}, {3, N, false},
        {2, N, false}}},
      {"first packet after the wrap tampered",
       RtpSeqs(2, {65534, 65535, 0, 1}),
       {{0, N, true}, {1, N, true}, {2, Tamper::kTag, false}, {2, N, true}, {3, N, true}}},
      {"tampered tag, payload and header refused, the genuine packet accepted",
       RtpSeqs(3, {100, 101, 102}),
       {{0, N, true}, {1, Tamper::kTag, false}, {1, Tamper::kPayload, false}, {1, Tamper::kHeader, false},
        {1, N, true}, {2, N, true}}},
      {"first packet of an ssrc tampered", RtpSeqs(4, {500, 501}),
       {{0, Tamper::kTag, false}, {0, N, true}, {1, N, true}}},
      {"tampered packet far ahead moves nothing",
       RtpSeqs(5, {10, 11, 12, 5000}),
       {{0, N, true}, {3, Tamper::kTag, false}, {1, N, true}, {2, N, true}, {3, N, true}}},
      {"far outside the window",
       RtpSeqs(6, {10, 11, 976, 977, 1500, 2000}),
       {{0, N, true}, {5, N, true}, {1, N, false}, {2, N, false}, {3, N, true}, {4, N, true}, {5, N, false}}},
      {"far outside the window across a wrap",
       RtpSeqs(7, {65000, 65400, 500}),
       {{0, N, true}, {2, N, true}, {0, N, false}, {1, N, true}}},
      {"ssrcs keep their own state",
       {Rtp(8, 65535), Rtp(9, 65535), Rtp(8, 0), Rtp(9, 1), Rtp(8, 65535)},
       {{0, N, true}, {2, N, true}, {1, N, true}, {3, N, true}, {4, N, false}, {1, N, false}}},
      {"rtcp replayed and tampered",
       {Rtcp(0x55), Rtcp(0x55, 2), Rtcp(0x55, 0)},
       {{0, N, true}, {0, N, false}, {2, Tamper::kTag, false}, {2, Tamper::kSrtcpIndex, false},
        {2, Tamper::kHeader, false}, {2, Tamper::kPayload, false}, {2, N, true}, {1, N, true}, {1, N, false}}},
      {"rtcp far outside its window", rtcpRun,
       {{0, N, true}, {299, N, true}, {50, N, false}, {171, N, false}, {172, N, true}, {250, N, true},
        {299, N, false}, {298, N, true}}},
  };
  const Bytes key = MasterKey(0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectDeliveries(key, c.sent, c.delivered));
  }
}

// A stream whose sender started high and whose packets before the wrap were
// lost (the receiver's keys came after them) reaches us first with ROC 1.
// RFC 3711's estimate, and libsrtp2 with it, takes ROC 0 for a new stream's
// first packet and so refuses every packet of that stream; ours, until a
// packet of the SSRC has authenticated, tries the next ROC when the first
// try fails. Only a packet whose tag checks moves the ROC and the window,
// and once one has, the estimate alone decides again (as in libsrtp2).
TEST(SrtpSessionTest, AStreamWhosePacketsBeforeTheWrapWereLostIsHeard) {
  struct Case {
    std::string name;
    std::vector<Packet> sent;
    std::vector<Delivery> delivered;
    std::vector<bool> libsrtpAccepts;  // libsrtp2's verdict, per delivery
  };
  const Tamper N = Tamper::kNone;
  std::vector<Packet> fromRtcp = {Rtcp(0x31)};
  for (const Packet& p : RtpSeqs(0x31, {65530, 65531, 0, 1})) fromRtcp.push_back(p);
  const std::vector<Case> cases = {
      {"started at 65530, the first six lost",
       RtpSeqs(0x21, {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4, 5}),
       {{6, N, true}, {7, N, true}, {8, N, true}, {9, N, true}, {10, N, true}, {11, N, true}},
       {false, false, false, false, false, false}},
      {"reordered after the wrap, then one from before it comes late",
       RtpSeqs(0x22, {65533, 65534, 65535, 0, 1, 2, 3}),
       {{4, N, true}, {3, N, true}, {2, N, true}, {4, N, false}, {6, N, true}, {5, N, true}, {0, N, true}},
       {false, false, true, true, true, true, true}},  // libsrtp2 starts from the late one
      {"forged first packets move nothing",
       RtpSeqs(0x23, {65535, 0, 1, 2}),
       {{2, Tamper::kTag, false}, {2, Tamper::kPayload, false}, {1, N, true}, {2, N, true}, {3, N, true}},
       {false, false, false, false, false}},
      {"a forged packet does not take a stream that never wrapped to ROC 1",
       RtpSeqs(0x24, {10, 11}),
       {{0, Tamper::kTag, false}, {0, N, true}, {1, N, true}},
       {false, true, true}},
      {"the SSRC's SRTCP came first", fromRtcp,
       {{0, N, true}, {3, N, true}, {4, N, true}},
       {true, false, false}},
      {"after the first packet the estimate alone decides",
       RtpSeqs(0x25, {100, 30000, 60000, 65535, 200}),
       {{0, N, true}, {4, N, false}, {3, N, true}, {4, N, true}},
       {true, false, true, true}},
  };
  const Bytes key = MasterKey(0x3C);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectDeliveries(key, c.sent, c.delivered, c.libsrtpAccepts));
  }
}

TEST(SrtpSessionTest, MalformedPacketsAreRefusedLikeLibsrtp) {
  const Bytes key = MasterKey(0x66);
  struct Row {
    std::string name;
    bool rtcp;
    Bytes bytes;
  };
  Bytes csrcsPastEnd = Rtp(1, 1, 4).bytes;
  csrcsPastEnd[0] |= 0x0F;
  Bytes extensionPastEnd = Rtp(1, 1, 8, 0, 1).bytes;
  const Bytes rtcp = Rtcp(1, 0).bytes;
  extensionPastEnd[15] = 9;
  const std::vector<Row> rows = {
      {"rtp csrcs past the end", false, csrcsPastEnd},
      {"rtp extension past the end", false, extensionPastEnd},
      {"rtp header only, shorter than a tag", false, Bytes(Rtp(1, 1, 0).bytes)},
      {"rtcp shorter than index and tag", true, Bytes(rtcp.begin(), rtcp.begin() + 21)},
  };
  Side receiver(SrtpSession::Direction::kReceive, key);
  Side sender(SrtpSession::Direction::kSend, key);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(receiver.Unprotect(row.rtcp, row.bytes, false).empty());
    EXPECT_TRUE(receiver.Unprotect(row.rtcp, row.bytes, true).empty());
    if (!row.rtcp) {
      EXPECT_EQ(sender.Protect({false, row.bytes}, false), sender.Protect({false, row.bytes}, true));
    }
  }
  // No room for the trailer: refused, nothing written.
  SrtpSession session;
  ASSERT_TRUE(session.Init(SrtpSession::Direction::kSend, key.data()));
  Bytes b = Rtp(1, 1).bytes;
  size_t length = b.size();
  b.resize(length + kSrtpMaxTrailer - 1);
  EXPECT_FALSE(session.ProtectRtp(b.data(), b.size(), &length));
  EXPECT_EQ(length, Rtp(1, 1).bytes.size());
  EXPECT_FALSE(SrtpSession().ProtectRtp(b.data(), b.size(), &length));  // not initialised
}

TEST(SrtpSessionTest, SsrcsPastTheLimitAreRefusedAndLoggedOnce) {
  bm::test::LogCapture log;
  const Bytes key = MasterKey(0x70);
  Side sender(SrtpSession::Direction::kSend, key);
  Side receiver(SrtpSession::Direction::kReceive, key);
  std::vector<Bytes> wire;
  for (uint32_t ssrc = 1; ssrc <= kSrtpMaxSsrcs; ++ssrc) wire.push_back(sender.Protect(Rtp(ssrc, 1), false));
  EXPECT_TRUE(sender.Protect(Rtp(kSrtpMaxSsrcs + 1, 1), false).empty());
  EXPECT_TRUE(sender.Protect(Rtcp(kSrtpMaxSsrcs + 2), false).empty());
  // The receiver takes the first ones, not another (protected by libsrtp2).
  for (const Bytes& w : wire) EXPECT_FALSE(receiver.Unprotect(false, w, false).empty());
  EXPECT_TRUE(receiver.Unprotect(false, sender.Protect(Rtp(kSrtpMaxSsrcs + 1, 1), true), false).empty());
  EXPECT_FALSE(receiver.Unprotect(false, sender.Protect(Rtp(1, 2), false), false).empty());
  EXPECT_EQ(log.Count("SSRCs in one session; the packets of further SSRCs are dropped"), 2u);
}

}  // namespace
}  // namespace cricket
