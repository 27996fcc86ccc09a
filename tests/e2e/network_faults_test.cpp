// Two musicians whose path between them loses packets and then goes away for
// a while: each client process runs in a network namespace of its own (the
// two joined by a veth pair, the signalling server in the first one), each
// page driver speaks to its client's bridge on that namespace's loopback.
// nftables in the second namespace first drops 5% of the UDP packets each
// way, then all of them for 2 s. Concealment fills the losses (hardly a gap
// in what either card plays), the peers stay connected through the outage
// or connect again, the audio comes back after it, and neither process
// grows its memory or its jitter buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <tuple>

#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"
#include "tests/app/tracks_test_support.h"
#include "tests/e2e/faulty_link.h"
#include "tests/e2e/session_tones.h"
#include "tests/e2e/transcript.h"
#include "tests/signalling/test_signalling_server.h"

namespace {

using namespace std::chrono_literals;
using bm::test::ClientCopy;
using bm::test::FaultyLink;
using bm::test::PageDriver;
using bm::test::PlayoutProbe;

using bm::test::kAudible;
using bm::test::kToneA;
using bm::test::kToneB;
constexpr size_t kRate = 48000;

// Silent stretches of a playout (left channel) in 2.5 ms blocks: a block is
// silent when its peak stays under a tenth of the stretch's typical peak.
struct Gaps {
  double longestMs = 0;
  int atLeast10Ms = 0;  // gaps of 10 ms or more (a lost packet not concealed)
  int blocks = 0;
};

Gaps MeasureGaps(const std::vector<int16_t>& stereo) {
  constexpr size_t kBlock = 120;
  std::vector<int> peaks;
  for (size_t at = 0; at + 2 * kBlock <= stereo.size(); at += 2 * kBlock) {
    int peak = 0;
    for (size_t i = at; i < at + 2 * kBlock; i += 2) peak = std::max(peak, std::abs(static_cast<int>(stereo[i])));
    peaks.push_back(peak);
  }
  Gaps gaps;
  gaps.blocks = static_cast<int>(peaks.size());
  if (peaks.empty()) return gaps;
  std::vector<int> sorted = peaks;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const int silent = sorted[sorted.size() / 2] / 10;
  int run = 0;
  auto close = [&] {
    const double ms = run * 2.5;
    gaps.longestMs = std::max(gaps.longestMs, ms);
    if (ms >= 10) ++gaps.atLeast10Ms;
    run = 0;
  };
  for (int peak : peaks) {
    if (peak < silent) {
      ++run;
    } else if (run > 0) {
      close();
    }
  }
  close();
  return gaps;
}

std::vector<int16_t> Played(const PlayoutProbe& probe, size_t from, size_t to) {
  auto samples = bm::test::ReadPlayoutFile(probe.path(), 2, from);
  samples.resize(std::min(samples.size(), 2 * (to - from)));
  return samples;
}

long RssKb(pid_t pid) {
  const std::string status = bm::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The jitter buffer's depth in each statistics record of a client's log.
struct Depth {
  size_t records = 0;
  long maxQueued = 0, maxBuffered = 0, concealed = 0, silent = 0;
};

Depth JitterBufferDepth(const std::string& log) {
  static const std::regex record(
      R"(Channel::LogStatistics\(\) - Channel \d+ sent .*jitter buffer: (\d+) packets queued, (\d+) frames buffered, \d+ inserted, \d+ decoded, (\d+) concealed, (\d+) silent)");
  Depth depth;
  for (std::sregex_iterator it(log.begin(), log.end(), record), end; it != end; ++it) {
    ++depth.records;
    depth.maxQueued = std::max(depth.maxQueued, std::stol((*it)[1]));
    depth.maxBuffered = std::max(depth.maxBuffered, std::stol((*it)[2]));
    depth.concealed = std::max(depth.concealed, std::stol((*it)[3]));
    depth.silent = std::max(depth.silent, std::stol((*it)[4]));
  }
  return depth;
}

std::vector<std::string> IceStates(PageDriver& page) {
  std::vector<std::string> states;
  for (const auto& text : page.Texts("CONLOG:Conductor::OnIceConnectionChange()")) {
    const size_t at = text.find("new ICE state: ");
    if (at != std::string::npos) states.push_back(text.substr(at + 15));
  }
  return states;
}

bm::test::ClientCopyOptions Options(const std::string& netns, const std::string& address,
                                    const std::string& driverConfig) {
  bm::test::ClientCopyOptions options;
  options.networkNamespace = netns;
  options.settings["ice.local_addresses"] = address;
  // Nothing answers there: no packet leaves the namespaces.
  options.environment.push_back("WEBRTC_CONNECT=stun:127.0.0.1:" + std::to_string(bm::test::FreeTcpPort()));
  options.environment.push_back(std::string(bm::test::kTestDriverConfigEnv) + "=" + driverConfig);
  return options;
}

std::string DriverConfig(const std::string& folder, double toneHz, const std::string& playout) {
  bm::test::TestDriverConfig card;
  card.inputToneHz = {toneHz};
  card.playoutFile = playout;
  return bm::test::WriteDriverConfigFile(folder, {{"{6d1f3a52-0c4e-4b7a-9e21-5a8c0f3d7b10}", card}});
}

TEST(NetworkFaultsTest, LossIsConcealedAndAudioComesBackAfterAnOutage) {
  bm::test::TempDir dir;
  FaultyLink link(dir.path());
  std::string why;
  if (!link.Create(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
  bm::test::Transcript transcript(bm::test::TestArtifactPath("e2e", "network_faults.txt"));
  // The figures are worth reading also when it passes.
  struct Printer {
    bm::test::Transcript& t;
    ~Printer() { std::cout << "What happened:\n" << t.Text(); }
  } printer{transcript};

  bm::test::TestSignallingServer signalling;
  bool listening = false;
  ASSERT_TRUE(bm::test::InNetworkNamespace(link.a(), [&] { listening = signalling.Start(0, FaultyLink::kAddressA); }));
  ASSERT_TRUE(listening);
  transcript.Note("test", "namespaces " + link.a() + " and " + link.b() + " joined; signalling server on " +
                  FaultyLink::kAddressA + ":" + std::to_string(signalling.port()));

  std::filesystem::create_directories(dir.path() + "/a");
  std::filesystem::create_directories(dir.path() + "/b");
  const PlayoutProbe playedA(dir.path() + "/a.raw"), playedB(dir.path() + "/b.raw");
  ClientCopy a("na", Options(link.a(), FaultyLink::kAddressA, DriverConfig(dir.path() + "/a", kToneA, playedA.path())));
  ClientCopy b("nb", Options(link.b(), FaultyLink::kAddressB, DriverConfig(dir.path() + "/b", kToneB, playedB.path())));
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_TRUE(b.Start()) << b.Output();
  transcript.Note("test", "clients started, a in " + link.a() + ", b in " + link.b());

  PageDriver pageA, pageB;
  bool connected = false;
  ASSERT_TRUE(bm::test::InNetworkNamespace(link.a(), [&] { connected = pageA.Connect(a.bridgePort()); }));
  ASSERT_TRUE(connected) << a.Output() << a.Log();
  ASSERT_TRUE(bm::test::InNetworkNamespace(link.b(), [&] { connected = pageB.Connect(b.bridgePort()); }));
  ASSERT_TRUE(connected) << b.Output() << b.Log();
  ASSERT_TRUE(pageA.Login({FaultyLink::kAddressA, signalling.port(), "jam", 1}));
  ASSERT_TRUE(bm::test::WaitFor([&] { return signalling.Members("jam").count(1) == 1; }));
  ASSERT_TRUE(pageB.Login({FaultyLink::kAddressA, signalling.port(), "jam", 2}));
  ASSERT_TRUE(pageA.WaitForText("CONNUP:") && pageB.WaitForText("CONNUP:")) << a.Log() << b.Log();
  transcript.Note("test", "both pages report the other peer connected");
  ASSERT_TRUE(playedA.WaitForLevel(kToneB, kAudible)) << a.Log();
  ASSERT_TRUE(playedB.WaitForLevel(kToneA, kAudible)) << b.Log();
  transcript.Note("test", "each card plays the other's tone");

  // A moment to settle, then the memory both start from.
  playedA.WaitForFreshFrames(kRate);
  const long rssA = RssKb(a.pid()), rssB = RssKb(b.pid());
  transcript.Note("test", "RSS a " + std::to_string(rssA) + " kB, b " + std::to_string(rssB) + " kB");

  // 5% of the UDP packets lost each way for 8 s.
  ASSERT_TRUE(link.DropUdp(5));
  const size_t lossA = playedA.frames(), lossB = playedB.frames();
  transcript.Note("test", "5% of UDP dropped in and out of " + link.b());
  std::this_thread::sleep_for(8s);
  const size_t lossEndA = playedA.frames(), lossEndB = playedB.frames();

  // Then nothing gets through for 2 s.
  ASSERT_TRUE(link.DropUdp(100));
  transcript.Note("test", "all UDP dropped");
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(link.DropUdp(0));
  const auto restored = std::chrono::steady_clock::now();
  transcript.Note("test", "UDP let through again");

  bool backA = playedA.WaitForLevel(kToneB, kAudible, false, 4800);
  bool backB = playedB.WaitForLevel(kToneA, kAudible, false, 4800);
  const auto resumedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restored).count();
  transcript.Note("test", std::string("after the outage a hears b: ") + (backA ? "yes" : "no") +
                  ", b hears a: " + (backB ? "yes" : "no"));

  // Concealment covered the losses: some 40 packets a way were lost, and
  // each loss left unconcealed is a silent gap of 10 ms or more; only a few
  // such gaps are allowed (a loaded machine's late wake-ups make some).
  const Gaps gapsA = MeasureGaps(Played(playedA, lossA, lossEndA));
  const Gaps gapsB = MeasureGaps(Played(playedB, lossB, lossEndB));
  transcript.Note("test", "gaps during the loss: a longest " + std::to_string(gapsA.longestMs) + " ms, " +
                  std::to_string(gapsA.atLeast10Ms) + " of 10 ms or more in " + std::to_string(gapsA.blocks) +
                  " blocks; b longest " + std::to_string(gapsB.longestMs) + " ms, " +
                  std::to_string(gapsB.atLeast10Ms) + " of 10 ms or more in " + std::to_string(gapsB.blocks) +
                  " blocks");
  EXPECT_GT(gapsA.blocks, 2500);  // the card played on (8 s of 2.5 ms blocks is 3200)
  EXPECT_GT(gapsB.blocks, 2500);
  EXPECT_LE(gapsA.atLeast10Ms, 8);
  EXPECT_LE(gapsB.atLeast10Ms, 8);

  // Through a 2 s outage (and the losses before it) ICE keeps the pair, or
  // reports "failed" or "disconnected" when a consent check times out. The
  // client acts on "disconnected" only: it deletes that connection and tells
  // its page (CONNDN), and connects again only when the page or a peer asks.
  // After "failed" the pair carries the audio again once the path is back
  // (above); a connection that the answerer's one renegotiation check (15 s
  // after its answer) finds failed is replaced, and the new one connects.
  const std::vector<std::string> statesA = IceStates(pageA), statesB = IceStates(pageB);
  const std::vector<std::string> downA = pageA.Texts("CONNDN:"), downB = pageB.Texts("CONNDN:");
  const size_t upA = pageA.Texts("CONNUP:").size(), upB = pageB.Texts("CONNUP:").size();
  std::string joinedA, joinedB;
  for (const auto& s : statesA) joinedA += s + " ";
  for (const auto& s : statesB) joinedB += s + " ";
  transcript.Note("test", "ICE states a: " + joinedA + "| b: " + joinedB + "| resumed in " + std::to_string(resumedMs) + " ms");
  ASSERT_FALSE(statesA.empty());
  ASSERT_FALSE(statesB.empty());
  for (auto [down, states, peer] : {std::tuple{&downA, &statesA, "2"}, std::tuple{&downB, &statesB, "1"}}) {
    const bool disconnected = std::count(states->begin(), states->end(), "disconnected.") > 0;
    EXPECT_EQ(*down, disconnected ? std::vector<std::string>{peer} : std::vector<std::string>{})
        << joinedA << "| " << joinedB;
    if (disconnected) {
      EXPECT_EQ(states->back(), "closed.");
    }
  }
  if (upA > 1 || upB > 1) {
    EXPECT_TRUE(a.LogHas("Renegotiation with peer 2 is necessary")) << joinedA;
    EXPECT_EQ(statesA.back(), "connected.") << joinedA;
    EXPECT_EQ(statesB.back(), "connected.") << joinedB;
  }

  // A peer dropped that way comes back when the page joins the session
  // again: b's page opens again and logs in, as after a leave.
  const bool dropped = !downA.empty() || !downB.empty();
  if (dropped && !(backA && backB)) {
    pageB.Close();
    ASSERT_TRUE(bm::test::InNetworkNamespace(link.b(), [&] { connected = pageB.Connect(b.bridgePort()); }));
    ASSERT_TRUE(connected) << b.Log();
    ASSERT_TRUE(pageB.Login({FaultyLink::kAddressA, signalling.port(), "jam", 2}));
    transcript.Note("test", "a peer was dropped: b's page opened again and logged in");
    backA = playedA.WaitForLevel(kToneB, kAudible, false, 4800);
    backB = playedB.WaitForLevel(kToneA, kAudible, false, 4800);
    transcript.Note("test", std::string("after joining again a hears b: ") + (backA ? "yes" : "no") +
                    ", b hears a: " + (backB ? "yes" : "no"));
  }
  EXPECT_TRUE(backA) << a.Log();
  EXPECT_TRUE(backB) << b.Log();

  // Keep playing a while after the outage, then look at memory.
  playedA.WaitForFreshFrames(3 * kRate, 10s);
  const long rssEndA = RssKb(a.pid()), rssEndB = RssKb(b.pid());
  transcript.Note("test", "RSS at the end a " + std::to_string(rssEndA) + " kB, b " + std::to_string(rssEndB) + " kB");
  // Bounded growth: allocator and sanitizer settle-in, not a leak per packet
  // (some 4000 packets went each way meanwhile).
  EXPECT_LT(rssEndA - rssA, 16 * 1024);
  EXPECT_LT(rssEndB - rssB, 16 * 1024);

  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
  EXPECT_TRUE(b.TerminateCleanly()) << b.Output();
  // Each channel recorded its jitter buffer every 10 s: a queue of a packet
  // or two and at most a few packets of decoded audio waiting, whatever the
  // network did; the losses were concealed. (A channel dropped in the outage
  // went before its first record; its losses were measured above.)
  if (!dropped) {
    for (auto* client : {&a, &b}) {
      const Depth depth = JitterBufferDepth(client->Log());
      transcript.Note("test", client->programName() + ": " + std::to_string(depth.records) + " statistics records, queue at most " +
                      std::to_string(depth.maxQueued) + " packets, " + std::to_string(depth.maxBuffered) +
                      " frames buffered at most, " + std::to_string(depth.concealed) + " concealed, " +
                      std::to_string(depth.silent) + " silent steps");
      EXPECT_GE(depth.records, 1u);
      EXPECT_LE(depth.maxQueued, 2);
      EXPECT_LE(depth.maxBuffered, 4 * 480);
      EXPECT_GT(depth.concealed, 10);
    }
  }
}

}  // namespace
