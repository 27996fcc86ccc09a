// Offer and answer between two of our own connections on loopback: the DTLS
// role each side takes, an answer that rejects the audio, and mids.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "peer_connection_fixture.h"
#include "sdp_edit.h"

namespace bm::test {
namespace {

class NegotiationTest : public PeerConnectionFixture {
 protected:
  // Two connections with a local audio stream each; candidates trickle
  // through the observers.
  void Pair() {
    a_pc_ = CreatePc(1, &a_);
    b_pc_ = CreatePc(2, &b_);
    ASSERT_TRUE(a_pc_ && b_pc_);
    AddAudio(a_pc_);
    AddAudio(b_pc_);
    a_.peer = b_pc_;
    b_.peer = a_pc_;
  }

  TestVoiceMediaChannel* ChannelOf(int peerId) {
    for (auto& [channel, peer] : channels_.Read([&] { return channels_.created; })) {
      if (peer == peerId) return TestMediaEngine::Channel(channel);
    }
    return nullptr;
  }

  // Packets sent on each voice channel arrive, decrypted, on the other.
  void ExpectMediaBothWays() {
    TestVoiceMediaChannel* chA = ChannelOf(1);
    TestVoiceMediaChannel* chB = ChannelOf(2);
    ASSERT_TRUE(chA && chB);
    size_t beforeA = chA->ReceivedPayloads().size(), beforeB = chB->ReceivedPayloads().size();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(chA->Send({1, 2, static_cast<uint8_t>(i)}));
      ASSERT_TRUE(chB->Send({3, 4, static_cast<uint8_t>(i)}));
    }
    ASSERT_TRUE(chB->WaitForPackets(beforeB + 5, 10s));
    ASSERT_TRUE(chA->WaitForPackets(beforeA + 5, 10s));
    EXPECT_EQ(chB->ReceivedPayloads().back(), (std::vector<uint8_t>{1, 2, 4}));
    EXPECT_EQ(chA->ReceivedPayloads().back(), (std::vector<uint8_t>{3, 4, 4}));
  }

  PC* a_pc_ = nullptr;
  PC* b_pc_ = nullptr;
};

struct RoleCase {
  const char* offered;   // a=setup of the offer b receives
  const char* answered;  // a=setup of b's answer
};

void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.offered; }

class DtlsRoleTest : public NegotiationTest, public ::testing::WithParamInterface<RoleCase> {};

std::string SetupLine(const std::string& value) { return "a=setup:" + value; }

// The offerer's role follows from the answer (it becomes the client when the
// answer says "passive"), so a completed handshake shows that the answerer
// acts as its answer says.
TEST_P(DtlsRoleTest, AnswerTakesTheRoleTheOfferLeavesAndRenegotiationKeepsIt) {
  Pair();
  const RoleCase& c = GetParam();
  std::string offer = ReplaceLine(MakeAndSetLocal(a_pc_, true), "a=setup:", SetupLine(c.offered));
  ASSERT_TRUE(SetRemote(b_pc_, "offer", offer));
  std::string answer = MakeAndSetLocal(b_pc_, false);
  EXPECT_NE(answer.find(SetupLine(c.answered) + "\r\n"), std::string::npos) << answer;
  ASSERT_TRUE(SetRemote(a_pc_, "answer", answer));
  ASSERT_TRUE(a_.WaitForIce(PC::kIceConnectionConnected)) << a_.LastIce();
  ASSERT_TRUE(b_.WaitForIce(PC::kIceConnectionConnected)) << b_.LastIce();
  ExpectMediaBothWays();

  // b offers again ("actpass"): a answers with the role it already has.
  const bool aIsClient = std::string(c.answered) == "passive";
  const std::string aRole = aIsClient ? "active" : "passive";
  const std::string swapped = aIsClient ? "passive" : "active";
  std::string reoffer = MakeAndSetLocal(b_pc_, true);
  EXPECT_NE(reoffer.find(SetupLine("actpass") + "\r\n"), std::string::npos);
  const std::string swapError =
      "SetRemoteDescription failed: Called with SDP whose a=setup would swap the DTLS roles of the running connection.";
  std::string error;
  // An offer that leaves a the other role is refused ("active" makes a the
  // server, "passive" the client).
  EXPECT_FALSE(SetRemote(a_pc_, "offer", ReplaceLine(reoffer, "a=setup:", SetupLine(aIsClient ? "active" : "passive")),
                         &error));
  EXPECT_EQ(error, swapError);
  ASSERT_TRUE(SetRemote(a_pc_, "offer", reoffer));
  std::string reanswer = MakeAndSetLocal(a_pc_, false);
  EXPECT_NE(reanswer.find(SetupLine(aRole) + "\r\n"), std::string::npos) << reanswer;
  EXPECT_FALSE(SetRemote(b_pc_, "answer", ReplaceLine(reanswer, "a=setup:", SetupLine(swapped)), &error));
  EXPECT_EQ(error, swapError);
  ASSERT_TRUE(SetRemote(b_pc_, "answer", reanswer));
  EXPECT_EQ(b_pc_->signaling_state(), PC::kStable);
  ExpectMediaBothWays();
}

INSTANTIATE_TEST_SUITE_P(Offers, DtlsRoleTest,
                         ::testing::Values(RoleCase{"actpass", "active"}, RoleCase{"active", "passive"},
                                           RoleCase{"passive", "active"}),
                         [](const auto& info) { return std::string(info.param.offered); });

// No codec in common: the answer declines the audio section, and the
// offerer takes that as a rejection (no voice channel, a log line), not as
// a description it cannot read.
TEST_F(NegotiationTest, AnswerWithoutACommonCodecRejectsTheAudioCleanly) {
  LogCapture log;
  Pair();
  std::string offer = MakeAndSetLocal(a_pc_, true);
  ASSERT_NE(ChannelOf(1), nullptr);
  std::string foreign = ReplaceLine(offer, "a=rtpmap:111 ", "a=rtpmap:111 nothing-we-know/48000/2");
  ASSERT_TRUE(SetRemote(b_pc_, "offer", foreign));
  std::string answer = MakeAndSetLocal(b_pc_, false);
  EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=rtpmap:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=group:BUNDLE"), std::string::npos) << answer;
  EXPECT_TRUE(log.Contains(
      "WebRtcSession::BuildAnswer() - No audio codec in common with the offer; the answer rejects the audio section"));

  size_t live = TestMediaEngine::ChannelCount();
  std::string error;
  ASSERT_TRUE(SetRemote(a_pc_, "answer", answer, &error)) << error;
  EXPECT_EQ(a_pc_->signaling_state(), PC::kStable);
  EXPECT_TRUE(log.Contains(
      "WebRtcSession::SetRemoteDescription() - The remote answer rejects the audio section; no audio flows with "
      "this peer"));
  EXPECT_EQ(TestMediaEngine::ChannelCount(), live - 1);  // a's voice channel is gone
  EXPECT_TRUE(a_.Read([&] { return a_.addedStreams.empty(); }));
}

// A section without a mid: the answer names none in a BUNDLE line, and the
// offerer still connects with it.
TEST_F(NegotiationTest, OfferWithoutMidIsAnsweredWithoutBundle) {
  Pair();
  std::string offer = MakeAndSetLocal(a_pc_, true);
  std::string bare = ReplaceLine(ReplaceLine(offer, "a=mid:", ""), "a=group:BUNDLE", "");
  ASSERT_TRUE(SetRemote(b_pc_, "offer", bare));
  std::string answer = MakeAndSetLocal(b_pc_, false);
  EXPECT_EQ(answer.find("a=group:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=mid:"), std::string::npos) << answer;
  ASSERT_TRUE(SetRemote(a_pc_, "answer", answer));
  ASSERT_TRUE(a_.WaitForIce(PC::kIceConnectionConnected)) << a_.LastIce();
  ASSERT_TRUE(b_.WaitForIce(PC::kIceConnectionConnected)) << b_.LastIce();
  ExpectMediaBothWays();

  // b's own offer keeps the section without a mid, and without BUNDLE.
  std::string reoffer = MakeAndSetLocal(b_pc_, true);
  EXPECT_EQ(reoffer.find("a=group:"), std::string::npos) << reoffer;
  EXPECT_EQ(reoffer.find("a=mid:"), std::string::npos) << reoffer;
}

}  // namespace
}  // namespace bm::test
