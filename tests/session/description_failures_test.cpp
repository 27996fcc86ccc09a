/*
 * Drives the session description factory and the peer connection into their refusal paths and
 * checks what the caller and the log see. Requests go through Offer and Answer, which hand a fresh
 * ref-counted CreateObserver to the connection and block until it completes. Check then compares
 * the observer's failure type and reason with an Expected row and counts the matching Error line
 * in a LogCapture that has been collecting since the test began. Identity generation is covered
 * both on the default path and with a scripted DTLSIdentityServiceInterface. The last test checks
 * that the factory starts its threads and initialises the media engine on the worker.
 */
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "peer_connection_fixture.h"

namespace bm::test {
namespace {

// Every factory log line starts with this class prefix, then the method name and " - ".
const std::string kFactoryPrefix = "WebRtcSessionDescriptionFactory::";

class DescriptionFailuresTest : public PeerConnectionFixture {
 protected:
  using Create = talk_base::RefCountedObject<CreateObserver>;

  // Blocks until the observer completes. A timeout fails the test through EXPECT but still returns
  // the observer, so Check still runs on it.
  talk_base::scoped_refptr<Create> Offer(PC* pc, const webrtc::MediaConstraintsInterface* c = nullptr) {
    talk_base::scoped_refptr<Create> o(new Create());
    pc->CreateOffer(o.get(), c);
    EXPECT_TRUE(o->Wait());
    return o;
  }
  talk_base::scoped_refptr<Create> Answer(PC* pc, const webrtc::MediaConstraintsInterface* c = nullptr) {
    talk_base::scoped_refptr<Create> o(new Create());
    pc->CreateAnswer(o.get(), c);
    EXPECT_TRUE(o->Wait());
    return o;
  }
};

// One expected failure: type is "offer" or "answer", error is the exact reason text, and logged
// says whether the factory writes that reason to the Error log.
struct Expected {
  std::string type;
  std::string error;
  bool logged;
};

// Counts exact matches among all Error lines captured so far, so each reason must be distinct
// within one test; a second identical line would make the count 2. For an offer failing with
// reason X, the expected line is the prefix, then "CreateOffer() - ", then X.
void Check(LogCapture& log, const talk_base::scoped_refptr<talk_base::RefCountedObject<CreateObserver>>& o,
           const Expected& e) {
  EXPECT_FALSE(o->description);
  EXPECT_EQ(o->failureType, e.type);
  EXPECT_EQ(o->failureError, e.error);
  std::string line = kFactoryPrefix + (e.type == "offer" ? "CreateOffer() - " : "CreateAnswer() - ") + e.error;
  auto errors = log.Texts("Error");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), line), e.logged ? 1 : 0) << line;
}

TEST_F(DescriptionFailuresTest, EachFailedRequestNamesItsTypeAndReason) {
  LogCapture log;
  PC* a = CreatePc(1, &a_);
  PC* b = CreatePc(2, &b_);

  // With no remote description yet, an answer is refused before anything else is looked at.
  Check(log, Answer(a), {"answer", "CreateAnswer can't be called before SetRemoteDescription.", true});

  webrtc::FakeConstraints bad;
  // A value that is neither true nor false for this boolean constraint makes the constraints
  // invalid.
  bad.AddMandatory(webrtc::MediaConstraintsInterface::kOfferToReceiveAudio, "maybe");
  Check(log, Offer(a, &bad), {"offer", "CreateOffer called with invalid constraints.", true});

  std::string offer = MakeAndSetLocal(a, true);
  ASSERT_TRUE(SetRemote(b, "offer", offer));
  Check(log, Answer(b, &bad), {"answer", "CreateAnswer called with invalid constraints.", true});

  // Two tracks sharing the id same_track make b's streams invalid, and that check applies to
  // offers as well as answers.
  AddAudio(b, "one", "same_track");
  AddAudio(b, "two", "same_track");
  Check(log, Answer(b), {"answer", "CreateAnswer called with invalid media streams.", true});
  Check(log, Offer(b), {"offer", "CreateOffer called with invalid media streams.", true});

  // a now holds b's answer as its remote description.
  PC* c = CreatePc(3, &b_);
  ASSERT_TRUE(SetRemote(c, "offer", offer));
  std::string answer = MakeAndSetLocal(c, false);
  ASSERT_TRUE(SetRemote(a, "answer", answer));
  Check(log, Answer(a), {"answer", "CreateAnswer failed because remote_description is not an offer.", true});

  // Passed the checks, but the closed session makes no description.
  a->Close();
  // Unlike the earlier reasons, this generic one reaches the observer without a factory Error
  // line, and the next check confirms it appears at no log level at all.
  Check(log, Offer(a), {"offer", "CreateOffer failed.", false});
  EXPECT_FALSE(log.Contains(kFactoryPrefix + "CreateOffer() - CreateOffer failed."));
}

TEST_F(DescriptionFailuresTest, LocallyGeneratedIdentityIsLogged) {
  LogCapture log;
  CreatePc(1, &a_);
  // With no identity service passed in, creating the connection makes the identity locally and
  // logs the start at Info and the success at Debug.
  EXPECT_TRUE(log.Contains("[Info]") && log.Contains(kFactoryPrefix + "OnMessage() - Generating identity"));
  auto debug = log.Texts("Debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(), kFactoryPrefix + "OnIdentityReady() - Identity is successfully generated."),
            debug.end());
}

// An identity service that refuses, or keeps the request for the test.
class TestIdentityService : public webrtc::DTLSIdentityServiceInterface {
 public:
  explicit TestIdentityService(bool accept) : accept_(accept) {}
  // Keeps the observer even when refusing, so a test can finish an accepted request later. The
  // return value is what the factory sees as the request being sent or not.
  bool RequestIdentity(const std::string&, const std::string&, webrtc::DTLSIdentityRequestObserver* o) override {
    observer = o;
    return accept_;
  }
  talk_base::scoped_refptr<webrtc::DTLSIdentityRequestObserver> observer;

 private:
  bool accept_;
};

TEST_F(DescriptionFailuresTest, IdentityServiceFailures) {
  auto log = std::make_unique<LogCapture>();
  TestIdentityService refusing(false);
  auto a = factory_->CreatePeerConnection(1, {}, &constraints_, loopback_.get(), &refusing, &a_);
  ASSERT_TRUE(a);
  EXPECT_TRUE(log->Contains(kFactoryPrefix +
                            "WebRtcSessionDescriptionFactory() - Failed to send DTLS identity request."));
  // The request that failed at construction makes every later offer fail with this reason.
  Check(*log, Offer(a.get()), {"offer", "CreateOffer failed because DTLS identity request failed", true});
  a->Close();
  // Dropping the first capture before making a new one lets Check count the same offer reason from
  // zero again for b.
  log.reset();
  log = std::make_unique<LogCapture>();

  TestIdentityService waiting(true);
  auto b = factory_->CreatePeerConnection(2, {}, &constraints_, loopback_.get(), &waiting, &b_);
  ASSERT_TRUE(b);
  auto debug = log->Texts("Debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      kFactoryPrefix + "WebRtcSessionDescriptionFactory() - DTLS-SRTP enabled; sent DTLS identity request."),
            debug.end());
  talk_base::scoped_refptr<Create> offer(new Create());
  talk_base::scoped_refptr<Create> answer(new Create());
  // Both requests are made while the identity request is still open, so neither can complete until
  // the service answers.
  b->CreateOffer(offer.get(), nullptr);
  b->CreateAnswer(answer.get(), nullptr);
  // Failing the held request with code 5 on the signaling thread completes both waiting requests.
  // The answer fails for the identity, not for the missing remote description.
  talk_base::Invoke(&signaling_, [&] { waiting.observer->OnFailure(5); });
  ASSERT_TRUE(offer->Wait() && answer->Wait());
  EXPECT_TRUE(log->Contains(kFactoryPrefix + "OnIdentityRequestFailed() - Async identity request failed: error = 5"));
  Check(*log, offer, {"offer", "CreateOffer failed because DTLS identity request failed", true});
  Check(*log, answer, {"answer", "CreateAnswer failed because DTLS identity request failed", true});
  b->Close();
}

class RecordingStats : public webrtc::StatsObserver, public Waitable {
 public:
  std::vector<Report> reports;
  bool done = false;
  // Stores the reports and sets done inside Change, the Waitable update that WaitUntil below waits
  // on.
  void OnComplete(const std::vector<Report>& r) override {
    Change([&] {
      reports = r;
      done = true;
    });
  }
};

TEST_F(DescriptionFailuresTest, RefusedCallsOfTheConnection) {
  LogCapture log;
  PC* a = CreatePc(1, &a_);
  // Each refused call below adds exactly one Error line, in call order, and nothing else is logged
  // at Error.
  a->CreateOffer(nullptr, nullptr);
  a->CreateAnswer(nullptr, nullptr);
  EXPECT_FALSE(a->GetStats(nullptr, nullptr));
  EXPECT_FALSE(a->UpdateIce({}, nullptr));
  EXPECT_FALSE(a->CreateDtmfSender(nullptr));
  auto foreign = factory_->CreateAudioTrack("foreign", nullptr);
  EXPECT_FALSE(a->CreateDtmfSender(foreign.get()));
  AddAudio(a, "stream_label", "audio_label");
  // Even a track from a's own stream yields no DTMF sender here; the call fails inside
  // DtmfSender::Create.
  auto local = a->local_streams()->at(0)->GetAudioTracks()[0];
  EXPECT_FALSE(a->CreateDtmfSender(local.get()));
  auto again = factory_->CreateLocalMediaStream("stream_label");
  EXPECT_FALSE(a->AddStream(again.get(), nullptr));
  // Only the accepted AddAudio asked for renegotiation; the refused AddStream with a repeated
  // label did not.
  EXPECT_EQ(a_.Read([&] { return a_.renegotiationNeeded; }), 1);

  std::vector<std::string> expected = {
      "PeerConnection::CreateOffer() - Observer is NULL.",
      "PeerConnection::CreateAnswer() - Observer is NULL.",
      "PeerConnection::GetStats - Observer is NULL.",
      "PeerConnection::UpdateIce() not implemented.",
      "PeerConnection::CreateDtmfSender - track is NULL.",
      "PeerConnection::CreateDtmfSender - is called with a non local audio track.",
      "PeerConnection::CreateDtmfSender - failed on DtmfSender::Create().",
      "peerconnection - CanAddLocalMediaStream() - MediaStream with label stream_label is already added",
  };
  EXPECT_EQ(log.Texts("Error"), expected);

  talk_base::scoped_refptr<talk_base::RefCountedObject<RecordingStats>> stats(
      new talk_base::RefCountedObject<RecordingStats>());
  // With a real observer the same call succeeds and the observer is called back.
  EXPECT_TRUE(a->GetStats(stats.get(), nullptr));
  EXPECT_TRUE(stats->WaitUntil([&] { return stats->done; }));
}

TEST(PeerConnectionFactoryTest, StartsThreadsAndInitialisesOnTheWorker) {
  // The maker and the failInit flag are process-wide, so the test sets both first and clears them
  // before it ends.
  cricket::SetMediaEngineMaker([] { return std::make_unique<TestMediaEngine>(); });
  TestMediaEngine::failInit = false;
  talk_base::Thread worker, signaling;
  {
    // Neither thread has been started; the factory starts them itself.
    auto factory = webrtc::CreatePeerConnectionFactory(&worker, &signaling, nullptr, nullptr, nullptr);
    ASSERT_TRUE(factory);
    // Running although the caller never started them.
    EXPECT_EQ(talk_base::Invoke(&worker, [] { return talk_base::Thread::Current(); }), &worker);
    EXPECT_EQ(talk_base::Invoke(&signaling, [] { return talk_base::Thread::Current(); }), &signaling);
    // The media engine records the thread it was initialised on.
    EXPECT_EQ(TestMediaEngine::initThread.load(), &worker);
    EXPECT_TRUE(factory->channel_manager() && factory->channel_manager()->initialized());
    EXPECT_EQ(factory->worker_thread(), &worker);
    EXPECT_EQ(factory->signaling_thread(), &signaling);
  }
  // Destroyed: both threads still run.
  EXPECT_EQ(talk_base::Invoke(&worker, [] { return talk_base::Thread::Current(); }), &worker);
  EXPECT_EQ(talk_base::Invoke(&signaling, [] { return talk_base::Thread::Current(); }), &signaling);

  // Already running threads, then a failing initialisation.
  TestMediaEngine::failInit = true;
  // A failed initialisation must not call the engine's terminate, so the count taken here stays
  // the same.
  int terminations = TestMediaEngine::terminateCount.load();
  EXPECT_FALSE(webrtc::CreatePeerConnectionFactory(&worker, &signaling, nullptr, nullptr, nullptr));
  EXPECT_EQ(TestMediaEngine::terminateCount.load(), terminations);  // never initialised, nothing to end
  EXPECT_EQ(talk_base::Invoke(&worker, [] { return talk_base::Thread::Current(); }), &worker);
  TestMediaEngine::failInit = false;

  // No media engine registered: the factory cannot initialise.
  cricket::SetMediaEngineMaker(nullptr);
  // Without a maker there is no media engine, and creation returns null.
  EXPECT_FALSE(webrtc::CreatePeerConnectionFactory(&worker, &signaling, nullptr, nullptr, nullptr));
  // The factory leaves both threads running, so the test stops them itself.
  signaling.Stop();
  worker.Stop();
}

}  // namespace
}  // namespace bm::test
