// Our SRTP against libsrtp2 as the reference, packet by packet in both
// directions: the protected bytes must be the very bytes libsrtp2 makes, each
// side must open what the other protected, and a replayed packet, a tampered
// tag or payload, a packet too old for the window and the rollover-counter
// wrap must be treated as libsrtp2 treats them.
#include "kit/srtp_session.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace cricket {
namespace {

using Bytes = std::vector<uint8_t>;

// libsrtp2 keyed as the transport keyed it before: one policy for any SSRC.
class Reference {
 public:
  Reference(SrtpSession::Direction direction, const uint8_t* keyAndSalt) {
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(initialised);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction == SrtpSession::Direction::kSend ? ssrc_any_outbound : ssrc_any_inbound;
    unsigned char key[kSrtpMasterKeyLength + kSrtpMasterSaltLength];
    std::memcpy(key, keyAndSalt, sizeof key);
    policy.key = key;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Reference() { srtp_dealloc(session_); }

  // Empty when libsrtp2 refuses.
  Bytes Protect(Bytes packet, bool rtcp = false) {
    int length = static_cast<int>(packet.size());
    packet.resize(packet.size() + kSrtpMaxTrailer);
    const auto status = rtcp ? srtp_protect_rtcp(session_, packet.data(), &length)
                             : srtp_protect(session_, packet.data(), &length);
    if (status != srtp_err_status_ok) return {};
    packet.resize(static_cast<size_t>(length));
    return packet;
  }
  Bytes Unprotect(Bytes packet, bool rtcp = false) {
    int length = static_cast<int>(packet.size());
    const auto status = rtcp ? srtp_unprotect_rtcp(session_, packet.data(), &length)
                             : srtp_unprotect(session_, packet.data(), &length);
    if (status != srtp_err_status_ok) return {};
    packet.resize(static_cast<size_t>(length));
    return packet;
  }

 private:
  srtp_t session_ = nullptr;
};

Bytes Protect(SrtpSession& s, Bytes packet, bool rtcp = false) {
  size_t length = packet.size();
  packet.resize(packet.size() + kSrtpMaxTrailer);
  const bool ok = rtcp ? s.ProtectRtcp(packet.data(), packet.size(), &length)
                       : s.ProtectRtp(packet.data(), packet.size(), &length);
  if (!ok) return {};
  packet.resize(length);
  return packet;
}

Bytes Unprotect(SrtpSession& s, Bytes packet, bool rtcp = false) {
  size_t length = packet.size();
  const bool ok = rtcp ? s.UnprotectRtcp(packet.data(), &length) : s.UnprotectRtp(packet.data(), &length);
  if (!ok) return {};
  packet.resize(length);
  return packet;
}

// An RTP packet; csrcs and extension words make the header longer.
Bytes Rtp(uint16_t seq, uint32_t ssrc, size_t payload, int csrcs = 0, int extensionWords = -1) {
  Bytes p;
  p.push_back(static_cast<uint8_t>(0x80 | (extensionWords >= 0 ? 0x10 : 0) | csrcs));
  p.push_back(111);
  p.push_back(static_cast<uint8_t>(seq >> 8));
  p.push_back(static_cast<uint8_t>(seq));
  const uint32_t ts = seq * 480u;
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(ts >> (8 * i)));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
  for (int c = 0; c < csrcs; ++c) p.insert(p.end(), {0x11, 0x22, 0x33, static_cast<uint8_t>(c)});
  if (extensionWords >= 0) {
    p.insert(p.end(), {0xbe, 0xde, 0x00, static_cast<uint8_t>(extensionWords)});
    for (int w = 0; w < extensionWords; ++w) p.insert(p.end(), {0x10, 0xaa, 0x00, 0x00});
  }
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(seq * 7 + i));
  return p;
}

// A receiver report of one block.
Bytes Rtcp(uint32_t ssrc) {
  Bytes p = {0x81, 201, 0x00, 0x07};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
  for (int i = 0; i < 24; ++i) p.push_back(static_cast<uint8_t>(i * 3));
  return p;
}

class SrtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < sizeof key_; ++i) key_[i] = static_cast<uint8_t>(0x5a ^ (i * 29));
    ASSERT_TRUE(ourSend_.Init(SrtpSession::Direction::kSend, key_));
    ASSERT_TRUE(ourReceive_.Init(SrtpSession::Direction::kReceive, key_));
    refSend_ = std::make_unique<Reference>(SrtpSession::Direction::kSend, key_);
    refReceive_ = std::make_unique<Reference>(SrtpSession::Direction::kReceive, key_);
  }
  uint8_t key_[kSrtpMasterKeyLength + kSrtpMasterSaltLength];
  SrtpSession ourSend_, ourReceive_;
  std::unique_ptr<Reference> refSend_, refReceive_;
};

// Rows of packets sent in order; every one crosses both ways. The first row
// runs through the wrap of the sequence number, where the rollover counter
// (in the tag, and in the cipher's index) goes to 1.
TEST_F(SrtpSessionTest, SameBytesAsTheReferenceBothWaysThroughTheRolloverCounterWrap) {
  struct Row {
    std::string name;
    uint32_t ssrc;
    uint16_t firstSeq;
    int count;
    int csrcs;
    int extensionWords;
    size_t payload;
  };
  const Row rows[] = {
      {"wrap of the sequence number", 0x11223344, 65500, 80, 0, -1, 160},
      {"second SSRC: a counter of its own", 0x55667788, 100, 20, 0, -1, 60},
      {"CSRCs and a header extension stay in clear", 0x99aabbcc, 30000, 10, 2, 3, 33},
      {"empty payload", 0x0badf00d, 7, 3, 0, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < row.count; ++i) {
      const uint16_t seq = static_cast<uint16_t>(row.firstSeq + i);
      const Bytes plain = Rtp(seq, row.ssrc, row.payload, row.csrcs, row.extensionWords);
      const Bytes ours = Protect(ourSend_, plain);
      const Bytes reference = refSend_->Protect(plain);
      ASSERT_FALSE(ours.empty()) << "seq " << seq;
      ASSERT_EQ(ours, reference) << "seq " << seq;
      ASSERT_EQ(ours.size(), plain.size() + SrtpSession::kTagLength);
      EXPECT_EQ(refReceive_->Unprotect(ours), plain) << "seq " << seq;
      EXPECT_EQ(Unprotect(ourReceive_, reference), plain) << "seq " << seq;
    }
  }
}

TEST_F(SrtpSessionTest, ReplayedTamperedAndTooOldPacketsAreRefusedAsTheReferenceRefusesThem) {
  constexpr uint32_t kSsrc = 0x01020304;
  std::vector<Bytes> sent;
  for (int i = 0; i < 1100; ++i) sent.push_back(refSend_->Protect(Rtp(static_cast<uint16_t>(65000 + i), kSsrc, 80)));
  // Late but inside the window first: packet 1 after packet 2.
  for (int i : {0, 2, 1}) {
    EXPECT_FALSE(Unprotect(ourReceive_, sent[i]).empty()) << i;
    EXPECT_FALSE(refReceive_->Unprotect(sent[i]).empty()) << i;
  }
  struct Case {
    std::string name;
    Bytes packet;
  };
  Bytes badTag = sent[3];
  badTag.back() ^= 0x01;
  Bytes badPayload = sent[3];
  badPayload[20] ^= 0x80;
  Bytes badHeader = sent[3];
  badHeader[3] ^= 0x01;  // the sequence number is authenticated too
  const Case refused[] = {
      {"replayed", sent[2]},
      {"tampered tag", badTag},
      {"tampered payload", badPayload},
      {"tampered sequence number", badHeader},
      {"shorter than header and tag", Bytes(sent[3].begin(), sent[3].begin() + 15)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Unprotect(ourReceive_, c.packet).empty());
    EXPECT_TRUE(refReceive_->Unprotect(c.packet).empty());
  }
  // The untouched packet still opens after the tampered copies were refused.
  EXPECT_FALSE(Unprotect(ourReceive_, sent[3]).empty());
  EXPECT_FALSE(refReceive_->Unprotect(sent[3]).empty());
  // 1096 packets later (past the wrap), packet 4 is older than the window.
  for (size_t i = 5; i < sent.size(); ++i) {
    ASSERT_FALSE(Unprotect(ourReceive_, sent[i]).empty()) << i;
    ASSERT_FALSE(refReceive_->Unprotect(sent[i]).empty()) << i;
  }
  EXPECT_TRUE(Unprotect(ourReceive_, sent[4]).empty());
  EXPECT_TRUE(refReceive_->Unprotect(sent[4]).empty());
  EXPECT_TRUE(Unprotect(ourReceive_, sent[sent.size() - 1]).empty()) << "replayed after the wrap";
}

TEST_F(SrtpSessionTest, RtcpSameBytesAsTheReferenceBothWaysAndReplayRefused) {
  for (uint32_t ssrc : {0xabcdef01u, 0x10203040u}) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(::testing::Message() << "ssrc " << ssrc << " packet " << i);
      const Bytes plain = Rtcp(ssrc);
      const Bytes ours = Protect(ourSend_, plain, true);
      const Bytes reference = refSend_->Protect(plain, true);
      ASSERT_FALSE(ours.empty());
      ASSERT_EQ(ours, reference);
      EXPECT_EQ(refReceive_->Unprotect(ours, true), plain);
      EXPECT_EQ(Unprotect(ourReceive_, reference, true), plain);
      EXPECT_TRUE(Unprotect(ourReceive_, reference, true).empty()) << "replayed";
      Bytes tampered = reference;
      tampered[tampered.size() - 11] ^= 0x01;  // the index word
      EXPECT_TRUE(Unprotect(ourReceive_, tampered, true).empty());
    }
  }
}

TEST_F(SrtpSessionTest, EachDirectionOnlyDoesItsOwnJob) {
  const Bytes plain = Rtp(1, 1, 20);
  EXPECT_TRUE(Protect(ourReceive_, plain).empty());
  EXPECT_TRUE(Unprotect(ourSend_, Protect(ourSend_, plain)).empty());
  SrtpSession unkeyed;
  EXPECT_FALSE(unkeyed.ok());
  EXPECT_TRUE(Protect(unkeyed, plain).empty());
  EXPECT_FALSE(ourSend_.Init(SrtpSession::Direction::kSend, key_)) << "keyed once";
}

}  // namespace
}  // namespace cricket
