// A whole session as musicians live it, against real parts: two client
// processes (copies of the program, each with its own folders, bridge port
// and the tests' sound driver capturing a tone of its own and keeping what it
// plays), the tests' signalling server, pyftpdlib holding backing tracks, and
// a page per client. Every step goes to a transcript with its time, written
// to the build's test-artifacts and printed when the test fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"
#include "tests/app/tracks_test_support.h"
#include "tests/e2e/transcript.h"
#include "tests/signalling/test_signalling_server.h"

namespace {

using namespace std::chrono_literals;
using bm::test::ClientCopy;
using bm::test::PageDriver;
using bm::test::PlayoutProbe;
using bm::test::ToneCard;
using bm::test::TrackServer;
using bm::test::TrackSessionOptions;
using bm::test::Transcript;

// What each client's card captures, and the backing tracks' tones.
constexpr double kToneA = 1250, kToneB = 1750;
constexpr double kBassHz = 330, kKeysHz = 550;
// Amplitudes (of full scale 32767) that count as audible, and as silent.
constexpr double kAudible = 400, kSilent = 60;

std::string Hz(double hz) { return std::to_string(static_cast<int>(hz)) + " Hz"; }

class MusicianSessionTest : public ::testing::Test {
 protected:
  MusicianSessionTest()
      : transcript_(bm::test::TestArtifactPath(
            "e2e", std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".txt")) {}
  void TearDown() override {
    if (HasFailure()) std::cout << "Transcript of this run (also in " << transcript_.path() << "):\n" << transcript_.Text();
  }

  void Note(const std::string& who, const std::string& what) { transcript_.Note(who, what); }

  // Waits for a text notification on a page; notes what came, or that it
  // did not.
  template <class Page>
  std::optional<std::string> Saw(const std::string& who, Page& page, const std::string& prefix, size_t count = 1) {
    auto got = page.WaitForText(prefix, count);
    Note(who, got ? prefix + *got : "no " + prefix + " came");
    return got;
  }

  // Waits until the next 200 ms a card plays hold hz above (or, with
  // below, under) threshold; notes the last level measured.
  bool Plays(const std::string& who, const PlayoutProbe& probe, double hz, bool below = false) {
    double level = 0;
    const bool ok = bm::test::WaitFor(
        [&] {
          level = probe.Level(hz, probe.WaitForFreshFrames());
          return below ? level < kSilent : level > kAudible;
        },
        15s);
    Note(who, "plays " + Hz(hz) + " at " + std::to_string(static_cast<int>(level)) + (ok ? "" : " (not as expected)"));
    return ok;
  }

  Transcript transcript_;
};

TEST_F(MusicianSessionTest, TwoMusiciansPlayTogether) {
  bm::test::TempDir dir;
  TrackServer ftp({{"songs/5/bass.opus", kBassHz}, {"songs/5/keys.opus", kKeysHz}}, 3.0);
  ASSERT_TRUE(ftp.ok());
  bm::test::TestSignallingServer signalling;
  ASSERT_TRUE(signalling.Start());
  Note("test", "pyftpdlib on " + ftp.server().address() + ", signalling on port " + std::to_string(signalling.port()));

  const std::string playoutA = dir.path() + "/a.raw", playoutB = dir.path() + "/b.raw";
  std::filesystem::create_directories(dir.path() + "/a");
  std::filesystem::create_directories(dir.path() + "/b");
  ClientCopy a("ea", TrackSessionOptions(bm::test::WriteDriverConfigFile(
                                             dir.path() + "/a", {{"{6d1f3a52-0c4e-4b7a-9e21-5a8c0f3d7b10}",
                                                                  ToneCard("Card A", kToneA, playoutA)}}),
                                         ftp));
  ClientCopy b("eb", TrackSessionOptions(bm::test::WriteDriverConfigFile(
                                             dir.path() + "/b", {{"{6d1f3a52-0c4e-4b7a-9e21-5a8c0f3d7b10}",
                                                                  ToneCard("Card B", kToneB, playoutB)}}),
                                         ftp));
  ASSERT_TRUE(a.Start()) << a.Output();
  Note("a", "started, bridge on port " + std::to_string(a.bridgePort()));
  ASSERT_TRUE(b.Start()) << b.Output();
  Note("b", "started, bridge on port " + std::to_string(b.bridgePort()));
  PlayoutProbe probeA(playoutA), probeB(playoutB);

  PageDriver pageA, pageB;
  ASSERT_TRUE(pageA.Connect(a.bridgePort()));
  ASSERT_TRUE(pageA.Login({"127.0.0.1", signalling.port(), "jam", 1}));
  Note("a", "login sent (user 1)");
  ASSERT_TRUE(Saw("a", pageA, "SCDCHN:")) << a.Log();
  ASSERT_TRUE(pageB.Connect(b.bridgePort()));
  ASSERT_TRUE(pageB.Login({"127.0.0.1", signalling.port(), "jam", 2}));
  Note("b", "login sent (user 2)");
  auto upA = Saw("a", pageA, "CONNUP:");
  auto upB = Saw("b", pageB, "CONNUP:");
  ASSERT_TRUE(upA && upB) << a.Log() << b.Log();
  EXPECT_EQ(*upA, "2");
  EXPECT_EQ(*upB, "1");

  // Each plays the other's tone and not its own.
  EXPECT_TRUE(Plays("a", probeA, kToneB)) << a.Log();
  EXPECT_TRUE(Plays("b", probeB, kToneA)) << b.Log();
  EXPECT_TRUE(Plays("a", probeA, kToneA, true));
  EXPECT_TRUE(Plays("b", probeB, kToneB, true));

  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
  Note("a", "ended on SIGTERM");
  EXPECT_TRUE(b.TerminateCleanly()) << b.Output();
  Note("b", "ended on SIGTERM");
}

}  // namespace
