/*
 * End-to-end tests of peer connections over loopback, built on the fixture's factory and test
 * media engine. They cover the SDP content of offers and answers, DTLS-SRTP audio both ways,
 * failure on a tampered fingerprint, peer ids in channel-manager notifications, refused and
 * malformed remote descriptions, the synchronous result of set-description calls, voice channel
 * loss and re-creation, and candidate checks. Most tests make a connection pair and run Negotiate,
 * optionally editing the answer. They then inspect observer records and the test voice channels
 * found through the channel ids ChannelRecorder captured.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/support/log_capture.h"
#include "peer_connection_fixture.h"
#include "sdp_edit.h"
#include "session/peer_connection.h"

namespace bm::test {
namespace {

// Changes the first character of the sha-256 fingerprint value to 'B' when it is 'A' and to 'A'
// otherwise, so the value always differs; it relies on the SDP carrying that line.
std::string FlipFingerprint(const std::string& sdp) {
  size_t at = sdp.find("a=fingerprint:sha-256 ");
  std::string out = sdp;
  char& c = out[at + std::strlen("a=fingerprint:sha-256 ")];
  c = c == 'A' ? 'B' : 'A';
  return out;
}

class PeerConnectionTest : public PeerConnectionFixture {
 protected:
  // a offers, b answers; candidates trickle through the observers.
  void Negotiate(PC* a, PC* b, std::function<std::string(std::string)> editAnswer = nullptr) {
    // Peers are wired before any description is set so that candidates reported from then on reach
    // the other connection.
    a_.peer = b;
    b_.peer = a;
    offer_ = MakeAndSetLocal(a, true);
    ASSERT_FALSE(offer_.empty());
    ASSERT_TRUE(SetRemote(b, "offer", offer_));
    answer_ = MakeAndSetLocal(b, false);
    ASSERT_FALSE(answer_.empty());
    // editAnswer changes only the copy handed to a; answer_ keeps b's own local answer.
    ASSERT_TRUE(SetRemote(a, "answer", editAnswer ? editAnswer(answer_) : answer_));
  }

  std::string offer_, answer_;
};

TEST_F(PeerConnectionTest, TwoConnectionsOnLoopbackCarrySrtpAudioBothWays) {
  PC* a = CreatePc(7, &a_);
  PC* b = CreatePc(8, &b_);
  ASSERT_TRUE(a && b);
  AddAudio(a);
  AddAudio(b);
  Negotiate(a, b);

  // The offer and the answer as the peer sees them.
  for (const char* line : {"a=group:BUNDLE audio", "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=rtcp-mux",
                           "a=rtpmap:111 opus/48000/2", "a=fmtp:111 maxptime=60;minptime=5", "a=ptime:10",
                           "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level", "a=ice-options:trickle",
                           "a=fingerprint:sha-256 ", "a=msid:stream_label audio_label"}) {
    // Each line must appear in both the offer and the answer, so both sides make the same codec,
    // mux, extension, trickle and msid choices.
    EXPECT_NE(offer_.find(line), std::string::npos) << line;
    EXPECT_NE(answer_.find(line), std::string::npos) << line;
  }
  EXPECT_NE(offer_.find("a=setup:actpass"), std::string::npos);
  // The offer leaves the role open with actpass, and b's answer takes active, making b the DTLS
  // client.
  EXPECT_NE(answer_.find("a=setup:active"), std::string::npos);

  ASSERT_TRUE(a_.WaitForIce(PC::kIceConnectionConnected)) << a_.LastIce();
  ASSERT_TRUE(b_.WaitForIce(PC::kIceConnectionConnected)) << b_.LastIce();
  EXPECT_EQ(a->ice_connection_state(), PC::kIceConnectionConnected);
  EXPECT_EQ(a->signaling_state(), PC::kStable);
  // b is checked through ice_state, a different getter from a's ice_connection_state.
  EXPECT_EQ(b->ice_state(), PC::kIceConnected);
  // Candidates of the offerer that reached the answerer before its remote
  // description were queued, not refused.
  a_.Read([&] {
    // The checks run inside Read, under the observer's lock, so candidateResults cannot grow while
    // it is iterated.
    EXPECT_FALSE(a_.candidateResults.empty());
    for (bool ok : a_.candidateResults) EXPECT_TRUE(ok);
    return 0;
  });
  a_.Read([&] { return a_.addedStreams; });
  // Each side saw exactly one remote stream, under the label the other side added.
  EXPECT_EQ(a_.Read([&] { return a_.addedStreams; }), std::vector<std::string>{"stream_label"});
  EXPECT_EQ(b_.Read([&] { return b_.addedStreams; }), std::vector<std::string>{"stream_label"});

  // One voice channel per connection, announced with its peer id on the
  // signalling thread.
  auto created = channels_.Read([&] { return channels_.created; });
  ASSERT_EQ(created.size(), 2u);
  // a's channel comes first because a sets its local offer before b takes the remote offer.
  EXPECT_EQ(created[0].second, 7);
  EXPECT_EQ(created[1].second, 8);
  // Every notification must have been made on the fixture's signalling thread.
  for (auto* t : channels_.Read([&] { return channels_.threads; })) EXPECT_EQ(t, &signaling_);
  TestVoiceMediaChannel* chA = TestMediaEngine::Channel(created[0].first);
  TestVoiceMediaChannel* chB = TestMediaEngine::Channel(created[1].first);
  ASSERT_TRUE(chA && chB);
  EXPECT_TRUE(chA->sending());
  // 111 is the opus payload type both descriptions carry.
  EXPECT_EQ(chA->send_payload_type(), 111);

  std::vector<std::vector<uint8_t>> fromA, fromB;
  // Packet i is 20 + 3i bytes (20, 23, … 92) with byte k = (31k + i) mod 256; b sends the reversed
  // copy, so the two directions cannot be mistaken for each other.
  for (int i = 0; i < 25; ++i) {
    std::vector<uint8_t> p(20 + i * 3);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k * 31 + i);
    fromA.push_back(p);
    std::reverse(p.begin(), p.end());
    fromB.push_back(p);
    ASSERT_TRUE(chA->Send(fromA.back()));
    ASSERT_TRUE(chB->Send(fromB.back()));
  }
  ASSERT_TRUE(chB->WaitForPackets(fromA.size(), 10s));
  ASSERT_TRUE(chA->WaitForPackets(fromB.size(), 10s));
  // Exact equality also checks order and that nothing else arrived.
  EXPECT_EQ(chB->ReceivedPayloads(), fromA);
  EXPECT_EQ(chA->ReceivedPayloads(), fromB);
}

TEST_F(PeerConnectionTest, TamperedFingerprintGivesNoMediaAndAFailedState) {
  LogCapture log;
  PC* a = CreatePc(1, &a_);
  PC* b = CreatePc(2, &b_);
  AddAudio(a);
  AddAudio(b);
  Negotiate(a, b, FlipFingerprint);
  // a, which received the altered fingerprint, must report a failed ICE connection state.
  ASSERT_TRUE(a_.WaitForIce(PC::kIceConnectionFailed)) << a_.LastIce();
  // Connected must never appear, not even briefly before the failure.
  for (auto s : a_.Read([&] { return a_.iceStates; })) EXPECT_NE(s, PC::kIceConnectionConnected);
  auto created = channels_.Read([&] { return channels_.created; });
  ASSERT_EQ(created.size(), 2u);
  TestVoiceMediaChannel* chA = TestMediaEngine::Channel(created[0].first);
  TestVoiceMediaChannel* chB = TestMediaEngine::Channel(created[1].first);
  // Sending fails on a; b's send result is not checked, but nothing it sends may reach a.
  EXPECT_FALSE(chA->Send({1, 2, 3}));
  chB->Send({4, 5, 6});
  EXPECT_FALSE(chA->WaitForPackets(1, 300ms));
  EXPECT_TRUE(chB->ReceivedPayloads().empty());
  EXPECT_TRUE(log.Contains("does not match the fingerprint of its description"));
}

TEST_F(PeerConnectionTest, ReplacedPeerIdReachesTheChannelAndAnswersCreateNoChannel) {
  PC* a = CreatePc(7, &a_);
  PC* b = CreatePc(3, &b_);
  EXPECT_EQ(a->GetPeerId(), 7);
  // The id is changed before any description, so the channel created by a's offer carries 9, not
  // 7.
  a->SetPeerId(9);
  EXPECT_EQ(a->GetPeerId(), 9);
  AddAudio(a);
  Negotiate(a, b);
  auto created = channels_.Read([&] { return channels_.created; });
  ASSERT_EQ(created.size(), 2u);  // the offer on each side; the answer made none
  EXPECT_EQ(created[0].second, 9);
  EXPECT_EQ(created[1].second, 3);
  // Each connection gets its own channel id.
  EXPECT_NE(created[0].first, created[1].first);
  EXPECT_TRUE(TestMediaEngine::Channel(created[0].first));
}

TEST_F(PeerConnectionTest, WithoutObserverChannelsAreStillCreated) {
  // The observer is removed before the connection exists; the engine's count still shows a new
  // channel while the recorder stays empty.
  factory_->channel_manager()->SetObserver(nullptr);
  PC* a = CreatePc(4, &a_);
  size_t before = TestMediaEngine::ChannelCount();
  MakeAndSetLocal(a, true);
  EXPECT_EQ(TestMediaEngine::ChannelCount(), before + 1);
  EXPECT_TRUE(channels_.Read([&] { return channels_.created.empty(); }));
}

TEST_F(PeerConnectionTest, FailedChannelCreationRefusesTheOfferWithoutNotification) {
  PC* a = CreatePc(5, &a_);
  PC* b = CreatePc(6, &b_);
  std::string offer = MakeAndSetLocal(a, true);
  ASSERT_FALSE(offer.empty());
  // Set only after a's offer, so a's channel already exists and only b's creation fails.
  TestMediaEngine::failCreate = true;
  std::string error;
  EXPECT_FALSE(SetRemote(b, "offer", offer, &error));
  EXPECT_EQ(error, "SetRemoteDescription failed: Failed to create channels.");
  EXPECT_EQ(channels_.Read([&] { return channels_.created.size(); }), 1u);  // a's own offer only
  // The refused offer leaves b in stable, as if it had never been applied.
  EXPECT_EQ(b->signaling_state(), PC::kStable);
}

// error is the text SetRemote reports; "parse" is the fixture's marker for SDP that
// CreateSessionDescription could not turn into a description.
struct MalformedRemote {
  const char* name;
  std::function<std::string(const std::string&)> edit;
  std::string error;
};

TEST_F(PeerConnectionTest, MalformedRemoteOffersAreRefusedWithAClearError) {
  PC* a = CreatePc(1, &a_);
  std::string offer = MakeAndSetLocal(a, true);
  ASSERT_FALSE(offer.empty());
  // Every case edits the same offer from a; the last four fail to parse, so no connection sees
  // them, while the rest reach SetRemoteDescription and fail with its own message.
  std::vector<MalformedRemote> cases = {
      {"NoFingerprint", [](const std::string& s) { return ReplaceLine(s, "a=fingerprint:", ""); },
       "SetRemoteDescription failed: Called with SDP without DTLS fingerprint."},
      {"NoIceUfrag", [](const std::string& s) { return ReplaceLine(s, "a=ice-ufrag:", ""); },
       "SetRemoteDescription failed: Called with SDP without ice-ufrag and ice-pwd."},
      {"NoIcePwd", [](const std::string& s) { return ReplaceLine(s, "a=ice-pwd:", ""); },
       "SetRemoteDescription failed: Called with SDP without ice-ufrag and ice-pwd."},
      {"NoRtcpMux", [](const std::string& s) { return ReplaceLine(s, "a=rtcp-mux", ""); },
       "SetRemoteDescription failed: Called with SDP without rtcp-mux."},
      {"HoldconnSetup", [](const std::string& s) { return ReplaceLine(s, "a=setup:", "a=setup:holdconn"); },
       "SetRemoteDescription failed: Called with SDP with an unusable a=setup value."},
      {"NoSetup", [](const std::string& s) { return ReplaceLine(s, "a=setup:", ""); },
       "SetRemoteDescription failed: Called with SDP with an unusable a=setup value."},
      {"GarbageSetup", [](const std::string& s) { return ReplaceLine(s, "a=setup:", "a=setup:sideways"); }, "parse"},
      {"MidWithSpace", [](const std::string& s) { return ReplaceLine(s, "a=mid:", "a=mid:a b"); }, "parse"},
      {"Truncated", [](const std::string& s) { return s.substr(0, s.find("m=audio") + 7); }, "parse"},
      {"HugeLine", [](const std::string& s) { return s + "a=x:" + std::string(10000, 'y') + "\r\n"; }, "parse"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case keeps one refused offer from affecting the next; the observer is
    // declared before b, so it is destroyed after it.
    RecordingObserver observer;
    auto b = factory_->CreatePeerConnection(2, {}, &constraints_, loopback_.get(), nullptr, &observer);
    ASSERT_TRUE(b);
    std::string error;
    EXPECT_FALSE(SetRemote(b.get(), "offer", c.edit(offer), &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(b->signaling_state(), PC::kStable);
    b->Close();
  }
}

// An answer whose audio codecs the voice channel cannot send with is a
// failed set-description call, not a connection on which no audio flows.
TEST_F(PeerConnectionTest, AnswerWithCodecsTheChannelRefusesFailsWithAClearError) {
  LogCapture log;
  PC* a = CreatePc(1, &a_);
  PC* b = CreatePc(2, &b_);
  AddAudio(a);
  AddAudio(b);
  std::string offer = MakeAndSetLocal(a, true);
  ASSERT_TRUE(SetRemote(b, "offer", offer));
  std::string answer = MakeAndSetLocal(b, false);
  // The answer is rewritten to offer only payload type 0 as PCMU and loses opus's fmtp line, so
  // a's voice channel is given codecs it refuses.
  answer = ReplaceLine(answer, "m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=audio 9 UDP/TLS/RTP/SAVPF 0");
  answer = ReplaceLine(answer, "a=rtpmap:111 ", "a=rtpmap:0 PCMU/8000");
  answer = ReplaceLine(answer, "a=fmtp:111 ", "");
  std::string error;
  EXPECT_FALSE(SetRemote(a, "answer", answer, &error));
  EXPECT_EQ(error, "SetRemoteDescription failed: The voice channel refused the negotiated audio codecs.");
  EXPECT_TRUE(log.Contains("WebRtcSession::MaybeStartMedia() - The voice channel refused the negotiated codecs"));
  auto created = channels_.Read([&] { return channels_.created; });
  ASSERT_EQ(created.size(), 2u);
  // created[0] is a's channel, which must not be sending after the refused answer.
  EXPECT_FALSE(TestMediaEngine::Channel(created[0].first)->sending());
}

TEST_F(PeerConnectionTest, SetDescriptionResultIsKnownBeforeTheObserverHearsOfIt) {
  LogCapture log;
  PC* a = CreatePc(1, &a_);
  talk_base::scoped_refptr<talk_base::RefCountedObject<CreateObserver>> create(
      new talk_base::RefCountedObject<CreateObserver>());
  a->CreateOffer(create.get(), nullptr);
  ASSERT_TRUE(create->Wait());
  ASSERT_TRUE(create->description);

  // Null observer: false, a log-file line, nothing posted.
  EXPECT_FALSE(a->SetLocalDescription(nullptr, nullptr));
  // The null-observer calls return false at once and only log, since there is no observer to post
  // an error to.
  EXPECT_TRUE(log.Contains("[Error]") && log.Contains("PeerConnection::SetLocalDescription() - Observer is NULL."));
  EXPECT_FALSE(a->SetRemoteDescription(nullptr, nullptr));
  EXPECT_TRUE(log.Contains("PeerConnection::SetRemoteDescription - Observer is NULL."));

  talk_base::scoped_refptr<talk_base::RefCountedObject<SetObserver>> nullDesc(
      new talk_base::RefCountedObject<SetObserver>());
  // With an observer but no description, the call returns false and the error still reaches the
  // observer.
  EXPECT_FALSE(a->SetLocalDescription(nullDesc.get(), nullptr));
  ASSERT_TRUE(nullDesc->Wait());
  EXPECT_EQ(nullDesc->error, "SessionDescription is NULL.");

  // On the signalling thread itself the observer cannot have run yet when
  // the call returns.
  talk_base::scoped_refptr<talk_base::RefCountedObject<SetObserver>> set(
      new talk_base::RefCountedObject<SetObserver>());
  // release hands ownership of the description to a.
  auto* desc = create->description.release();
  bool observerRanBefore = true;
  // Invoke runs the lambda on the signalling thread and returns its value; done is read before the
  // lambda ends, so an observer callback posted to that same thread cannot have run yet.
  bool result = talk_base::Invoke(&signaling_, [&] {
    bool r = a->SetLocalDescription(set.get(), desc);
    observerRanBefore = set->Read([&] { return set->done; });
    return r;
  });
  EXPECT_TRUE(result);
  EXPECT_FALSE(observerRanBefore);
  ASSERT_TRUE(set->Wait());
  EXPECT_TRUE(set->success);
}

TEST_F(PeerConnectionTest, VideoOnlyOfferCreatesNoVoiceChannelAndIsDeclined) {
  PC* b = CreatePc(2, &b_);
  // A hand-written offer with a single video section, and no audio, for b to answer.
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 01:02\r\na=setup:actpass\r\n"
      "a=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
  ASSERT_TRUE(SetRemote(b, "offer", offer));
  std::string answer = MakeAndSetLocal(b, false);
  // Port 0 in the answer's video line declines the section.
  EXPECT_NE(answer.find("m=video 0 UDP/TLS/RTP/SAVPF 96"), std::string::npos) << answer;
  EXPECT_TRUE(channels_.Read([&] { return channels_.created.empty(); }));
}

TEST_F(PeerConnectionTest, ALostVoiceChannelIsMadeAgainAtTheNextOfferWithAudio) {
  PC* a = CreatePc(1, &a_);
  PC* b = CreatePc(2, &b_);
  std::string offer = MakeAndSetLocal(a, true);
  // Counts channel-manager notifications for one peer id, reading under the recorder's lock.
  auto countFor = [&](int peer) {
    return channels_.Read([&] {
      return std::count_if(channels_.created.begin(), channels_.created.end(),
                           [&](auto& c) { return c.second == peer; });
    });
  };
  ASSERT_TRUE(SetRemote(b, "offer", offer));
  // b answers so it is back in stable before the next offer is applied.
  MakeAndSetLocal(b, false);
  EXPECT_EQ(countFor(2), 1);
  size_t live = TestMediaEngine::ChannelCount();

  // A later offer that rejects the audio removes the voice channel ...
  std::string rejected = ReplaceLine(offer, "m=audio 9", "m=audio 0 UDP/TLS/RTP/SAVPF 111");
  // An offer whose audio line has port 0 removes b's voice channel as soon as it is set, before
  // any answer.
  ASSERT_TRUE(SetRemote(b, "offer", rejected));
  EXPECT_EQ(TestMediaEngine::ChannelCount(), live - 1);
  // Answering again returns b to stable so the following offer can be applied.
  MakeAndSetLocal(b, false);
  // ... and the next offer with audio makes a new one, announced again.
  ASSERT_TRUE(SetRemote(b, "offer", offer));
  // The new channel is announced again, giving a second notification for peer 2, and the engine's
  // count is back to its earlier value.
  EXPECT_EQ(countFor(2), 2);
  EXPECT_EQ(TestMediaEngine::ChannelCount(), live);
}

TEST_F(PeerConnectionTest, CandidatesAreCheckedAgainstTheRemoteDescription) {
  PC* a = CreatePc(1, &a_);
  PC* b = CreatePc(2, &b_);
  std::string offer = MakeAndSetLocal(a, true);
  auto candidate = [](const std::string& mid, int index, const std::string& line) {
    return std::unique_ptr<webrtc::IceCandidateInterface>(webrtc::CreateIceCandidate(mid, index, line));
  };
  // A UDP host candidate and an active TCP host candidate on loopback, both for component 1.
  const std::string udp = "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host generation 0";
  const std::string tcp = "candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0";
  // Before the remote description: kept for later.
  EXPECT_TRUE(b->AddIceCandidate(candidate("audio", 0, udp).get()));
  // The candidate added before this call was accepted and kept; after it, candidates are matched
  // against this offer.
  ASSERT_TRUE(SetRemote(b, "offer", offer));
  EXPECT_TRUE(b->AddIceCandidate(candidate("audio", 0, udp).get()));
  EXPECT_TRUE(b->AddIceCandidate(candidate("audio", 0, tcp).get()));  // not used, not an error
  // A mid the description does not name is refused.
  EXPECT_FALSE(b->AddIceCandidate(candidate("video", 0, udp).get()));
  // With an empty mid, index 4 lies beyond the offer's single m-line and is refused.
  EXPECT_FALSE(b->AddIceCandidate(candidate("", 4, udp).get()));
  EXPECT_FALSE(b->AddIceCandidate(nullptr));
  // After Close every candidate is refused, and both the signalling and ICE connection states read
  // closed.
  b->Close();
  EXPECT_FALSE(b->AddIceCandidate(candidate("audio", 0, udp).get()));
  EXPECT_EQ(b->signaling_state(), PC::kClosed);
  EXPECT_EQ(b->ice_connection_state(), PC::kIceConnectionClosed);
}

}  // namespace
}  // namespace bm::test
