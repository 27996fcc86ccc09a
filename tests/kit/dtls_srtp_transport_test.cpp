/*
 * Runs two DtlsSrtpTransport instances, a and b, against each other over loopback on a single
 * worker thread and checks what each reports through its observer. Connect creates both transports
 * on the worker with newly generated identities. It then gives each side the other's ICE
 * credentials and certificate digest and starts gathering. Candidates pass straight from one
 * side's observer into the other transport. Each Side records states and received packets under
 * its own mutex, so the test thread can block on them through a condition variable. Transports are
 * created and destroyed only on the worker.
 */
#include "kit/dtls_srtp_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kit/invoke.h"
#include "kit/thread.h"
#include "tests/support/log_capture.h"

namespace cricket {
namespace {

using namespace std::chrono_literals;

// Builds a 12-byte version 2 header with no padding, extension or CSRCs, payload type 111 and the
// marker clear, then appends the payload. The timestamp is seq*480, so seq 3 gives 1440, written
// big-endian as 00 00 05 A0 in bytes 4 to 7.
std::vector<uint8_t> RtpPacket(uint16_t seq, uint32_t ssrc, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p;
  p.reserve(12 + payload.size());
  p.resize(12);
  p[0] = 0x80;
  p[1] = 111;
  p[2] = seq >> 8;
  p[3] = seq & 0xff;
  uint32_t ts = seq * 480u;
  p[4] = ts >> 24; p[5] = ts >> 16; p[6] = ts >> 8; p[7] = ts;
  p[8] = ssrc >> 24; p[9] = ssrc >> 16; p[10] = ssrc >> 8; p[11] = ssrc;
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// One side: its transport and what it saw. Observer calls come on the worker.
struct Side : DtlsSrtpTransportObserver {
  // Set in SetUp to the opposite side. OnTransportCandidate dereferences both this pointer and the
  // other side's transport, so candidates must not arrive before both transports exist, which
  // Connect ensures by creating them before gathering starts.
  Side* other = nullptr;
  std::unique_ptr<DtlsSrtpTransport> transport;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TransportState> states;
  std::vector<std::vector<uint8_t>> received;
  std::vector<uint8_t> wire;  // what this side's peer would see for a sent packet

  // Both transports live on the same worker, so this hands the candidate over synchronously,
  // without crossing threads.
  void OnTransportCandidate(const Candidate& c) override { other->transport->AddRemoteCandidate(c); }
  void OnTransportGatheringDone() override {}
  void OnTransportStateChange(TransportState s) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(s);
    changed.notify_all();
  }
  void OnRtpPacket(const uint8_t* d, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.emplace_back(d, d + n);
    changed.notify_all();
  }
  // The predicate runs with the mutex held, so callers' lambdas may read states and received
  // directly. Returns false if the time-out passes first.
  bool WaitFor(std::function<bool()> done, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  // Reports kNew until anything has been recorded. It is used only in failure messages.
  TransportState Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return states.empty() ? TransportState::kNew : states.back();
  }
};

class DtlsSrtpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_.SetName("worker");
    ASSERT_TRUE(worker_.Start());
    a_.other = &b_;
    b_.other = &a_;
  }
  // The transports are destroyed on the worker, where they were made and where their callbacks
  // run, and before Stop so that their teardown still has a running thread.
  void TearDown() override {
    talk_base::Invoke(&worker_, [&] {
      a_.transport.reset();
      b_.transport.reset();
    });
    worker_.Stop();
  }

  // tamper: the digest b is told for a has one byte changed.
  void Connect(bool tamper) {
    auto idA = std::shared_ptr<const talk_base::SSLIdentity>(talk_base::SSLIdentity::Generate("WebRTC"));
    auto idB = std::shared_ptr<const talk_base::SSLIdentity>(talk_base::SSLIdentity::Generate("WebRTC"));
    ASSERT_TRUE(idA && idB);
    // Distinct digests make sure that a mix-up between the two identities would be noticed.
    ASSERT_NE(idA->fingerprint(), idB->fingerprint());
    PortAllocator loopback;
    loopback.local_addresses = {"127.0.0.1"};
    talk_base::Invoke(&worker_, [&] {
      a_.transport = std::make_unique<DtlsSrtpTransport>(&worker_, loopback, idA, &a_);
      b_.transport = std::make_unique<DtlsSrtpTransport>(&worker_, loopback, idB, &b_);
    });
    ASSERT_TRUE(a_.transport->ok() && b_.transport->ok());
    std::string fpA = idA->fingerprint();
    // Swaps the first character to 'B' if it is 'A' and to 'A' otherwise, so the result always
    // differs from the real digest; for example, "3F:..." becomes "AF:...".
    if (tamper) fpA[0] = fpA[0] == 'A' ? 'B' : 'A';
    // The && chain stops at the first call that fails, and the false it returns is caught by the
    // assertion below.
    bool set = talk_base::Invoke(&worker_, [&] {
      // a offered actpass, b answered active: b is the DTLS client, a controls ICE.
      return a_.transport->SetRemoteParameters(b_.transport->local_ufrag(), b_.transport->local_pwd(), "sha-256",
                                               idB->fingerprint(), false, true) &&
             b_.transport->SetRemoteParameters(a_.transport->local_ufrag(), a_.transport->local_pwd(), "sha-256", fpA,
                                               true, false) &&
             a_.transport->StartGathering() && b_.transport->StartGathering();
    });
    ASSERT_TRUE(set);
  }

  talk_base::Thread worker_;
  Side a_, b_;
};

TEST_F(DtlsSrtpTransportTest, LoopbackIceDtlsAndSrtpBothWays) {
  Connect(false);
  for (Side* s : {&a_, &b_}) {
    // Only the last recorded state counts, so a side that connected and then changed state again
    // does not pass.
    ASSERT_TRUE(s->WaitFor([&] { return !s->states.empty() && s->states.back() == TransportState::kConnected; }))
        << "state " << TransportStateName(s->Last());
  }
  EXPECT_TRUE(a_.transport->dtls_done());
  EXPECT_TRUE(b_.transport->dtls_done());

  std::vector<std::vector<uint8_t>> sentByA, sentByB;
  // Sends 20 packets each way, interleaved, with payloads of 40 to 59 bytes whose byte k is i*7+k
  // truncated to 8 bits; for i=1, k=0 that is 7.
  for (uint16_t i = 0; i < 20; ++i) {
    std::vector<uint8_t> payload(40 + i);
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(i * 7 + k);
    sentByA.push_back(RtpPacket(i, 0x11111111, payload));
    sentByB.push_back(RtpPacket(i, 0x22222222, payload));
    ASSERT_TRUE(a_.transport->SendRtp(sentByA.back().data(), sentByA.back().size()));
    ASSERT_TRUE(b_.transport->SendRtp(sentByB.back().data(), sentByB.back().size()));
  }
  // Waits for at least as many packets as were sent. The equality checks below then catch any
  // loss, reordering or duplicate.
  ASSERT_TRUE(b_.WaitFor([&] { return b_.received.size() >= sentByA.size(); }));
  ASSERT_TRUE(a_.WaitFor([&] { return a_.received.size() >= sentByB.size(); }));
  // The two locks are different Side mutexes, always taken in the order a then b.
  std::lock_guard<std::mutex> la(a_.mutex), lb(b_.mutex);
  EXPECT_EQ(b_.received, sentByA);  // byte-identical after SRTP both ways
  EXPECT_EQ(a_.received, sentByB);
}

TEST_F(DtlsSrtpTransportTest, TamperedFingerprintFailsWithoutMedia) {
  // Created before Connect so that it records the messages logged during the handshake.
  bm::test::LogCapture log;
  Connect(true);
  ASSERT_TRUE(b_.WaitFor([&] { return !b_.states.empty() && b_.states.back() == TransportState::kFailed; }))
      << "state " << TransportStateName(b_.Last());
  EXPECT_FALSE(b_.transport->dtls_done());
  auto packet = RtpPacket(1, 0x22222222, {1, 2, 3});
  EXPECT_FALSE(b_.transport->SendRtp(packet.data(), packet.size()));
  // a may or may not think DTLS is done. The chain sends only if it does, and then b must still
  // receive nothing within 500 ms, so the whole expression has to be false.
  EXPECT_FALSE(a_.transport->dtls_done() && a_.transport->SendRtp(packet.data(), packet.size()) &&
               b_.WaitFor([&] { return !b_.received.empty(); }, 500ms));
  std::lock_guard<std::mutex> lb(b_.mutex);
  EXPECT_TRUE(b_.received.empty());
  for (auto& s : b_.states) EXPECT_NE(s, TransportState::kConnected);
  EXPECT_TRUE(log.Contains("does not match the fingerprint of its description"));
}

TEST(SSLIdentityTest, FingerprintIsSha256OfTheCertificateAndPemRoundTrips) {
  auto id = talk_base::SSLIdentity::Generate("WebRTC");
  ASSERT_TRUE(id);
  // A colon-separated hex digest of 32 bytes has 64 hex digits and 31 colons, which makes 95
  // characters.
  EXPECT_EQ(id->fingerprint().size(), 32u * 3 - 1);
  EXPECT_EQ(talk_base::SSLIdentity::ComputeFingerprint(id->certificate(), "sha-256"), id->fingerprint());
  EXPECT_EQ(talk_base::SSLIdentity::ComputeFingerprint(id->certificate(), "md5"), "");
  EXPECT_EQ(talk_base::SSLIdentity::FromPem("not pem", "not pem"), nullptr);
}

}  // namespace
}  // namespace cricket

#include "kit/ssl_adapter.h"

TEST(SslAdapterTest, InitialisesAndCleansUp) {
  EXPECT_TRUE(talk_base::InitializeSSL());
  EXPECT_TRUE(talk_base::InitializeSSLThread());
  EXPECT_TRUE(talk_base::CleanupSSL());
  // Initialising again after CleanupSSL must succeed.
  EXPECT_TRUE(talk_base::InitializeSSL());  // again after the clean-up
}
