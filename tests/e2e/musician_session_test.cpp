// A whole session as musicians live it, against real parts: two client
// processes (copies of the program, each with its own folders, bridge port
// and the tests' sound driver capturing a tone of its own and keeping what it
// plays), the tests' signalling server, pyftpdlib holding backing tracks, and
// a page per client: a real browser (headless Chromium) for a, the tests'
// WebSocket page driver for b. Every step goes to a transcript with its time,
// written to the build's test-artifacts and printed when the test fails.
#include <gtest/gtest.h>
#include <json/json.h>
#include <opus/opusfile.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"
#include "tests/app/tracks_test_support.h"
#include "tests/e2e/browser_page.h"
#include "tests/e2e/session_tones.h"
#include "tests/e2e/transcript.h"
#include "tests/signalling/test_signalling_server.h"

namespace {

using namespace std::chrono_literals;
using bm::test::BrowserPage;
using bm::test::ClientCopy;
using bm::test::PageDriver;
using bm::test::PlayoutProbe;
using bm::test::ToneCard;
using bm::test::TrackServer;
using bm::test::TrackSessionOptions;
using bm::test::Transcript;

using bm::test::kAudible;
using bm::test::kToneA;
using bm::test::kToneB;

// The backing tracks' tones, and the amplitude that counts as silent.
constexpr double kBassHz = 330, kKeysHz = 550;
constexpr double kSilent = 60;

std::string Hz(double hz) { return std::to_string(static_cast<int>(hz)) + " Hz"; }

Json::Value NoMessage() { return Json::Value(Json::objectValue); }

// The song's backing tracks as the page announces them.
Json::Value Song() { return bm::test::TrackBatch(5, 51, {"/songs/5/bass.opus", "/songs/5/keys.opus"}); }

// The tests' sound driver under the class id of its default registry entry.
const char kCard[] = "{6d1f3a52-0c4e-4b7a-9e21-5a8c0f3d7b10}";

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
  std::optional<std::string> Saw(const std::string& who, bm::test::Page& page, const std::string& prefix,
                                 size_t count = 1, std::chrono::milliseconds timeout = 20s) {
    auto got = page.WaitForText(prefix, count, timeout);
    Note(who, got ? prefix + *got : "no " + prefix + " came");
    return got;
  }

  // Waits for a JSON message with that code on a page; notes it.
  std::optional<bm::test::PageJson> SawCode(const std::string& who, bm::test::Page& page, const std::string& code,
                                            size_t count = 1) {
    auto got = page.WaitForCode(code, count);
    Note(who, got ? code + (got->message.empty() ? "" : " " + got->message) : "no " + code + " came");
    return got;
  }

  bool Sent(const std::string& who, bool sent, const std::string& what) {
    Note(who, what + (sent ? " sent" : " NOT sent (page not connected)"));
    return sent;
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

TEST_F(MusicianSessionTest, TwoMusiciansPlayRecordLeaveAndOneIsKilled) {
  bm::test::TempDir dir;
  TrackServer ftp({{"songs/5/bass.opus", kBassHz}, {"songs/5/keys.opus", kKeysHz}}, 3.0);
  ASSERT_TRUE(ftp.ok());
  std::filesystem::create_directories(ftp.root() + "/bugs");
  bm::test::TestSignallingServer signalling;
  ASSERT_TRUE(signalling.Start());
  Note("test", "pyftpdlib on " + ftp.server().address() + ", signalling on port " + std::to_string(signalling.port()));
  BrowserPage pageA;
  ASSERT_TRUE(pageA.Start()) << pageA.BrowserLog();
  Note("a", "Chromium loaded the page from " + pageA.origin());

  const std::string playoutA = dir.path() + "/a.raw", playoutB = dir.path() + "/b.raw";
  std::filesystem::create_directories(dir.path() + "/a");
  std::filesystem::create_directories(dir.path() + "/b");
  auto optionsA = TrackSessionOptions(
      bm::test::WriteDriverConfigFile(dir.path() + "/a", {{kCard, ToneCard("Card A", kToneA, playoutA)}}), ftp);
  optionsA.settings["bridge.allowed_origins"] = pageA.origin();
  auto optionsB = TrackSessionOptions(
      bm::test::WriteDriverConfigFile(dir.path() + "/b", {{kCard, ToneCard("Card B", kToneB, playoutB)}}), ftp);
  ClientCopy a("ea", optionsA), b("eb", optionsB);
  ASSERT_TRUE(a.Start()) << a.Output();
  Note("a", "started, bridge on port " + std::to_string(a.bridgePort()));
  ASSERT_TRUE(b.Start()) << b.Output();
  Note("b", "started, bridge on port " + std::to_string(b.bridgePort()));
  PlayoutProbe probeA(playoutA), probeB(playoutB);

  // Both log in to one session; a's card comes up, then they connect.
  ASSERT_TRUE(pageA.Connect(a.bridgePort())) << pageA.BrowserLog();
  Note("a", "page's WebSocket open");
  ASSERT_TRUE(Sent("a", pageA.Login({"127.0.0.1", signalling.port(), "jam", 1}), "login (user 1)"));
  ASSERT_TRUE(SawCode("a", pageA, "ADINIS")) << a.Log();
  ASSERT_TRUE(Saw("a", pageA, "SCDCHN:"));
  bm::test::PageDriver pageB;
  ASSERT_TRUE(pageB.Connect(b.bridgePort()));
  ASSERT_TRUE(Sent("b", pageB.Login({"127.0.0.1", signalling.port(), "jam", 2}), "login (user 2)"));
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

  // The song's backing tracks download and play in both.
  for (auto [who, page] : {std::pair<const char*, bm::test::Page*>{"a", &pageA}, {"b", &pageB}}) {
    ASSERT_TRUE(Sent(who, page->SendJson("BTEXIN", Song()), "BTEXIN (song 5: bass, keys)"));
  }
  ASSERT_TRUE(SawCode("a", pageA, "BTISRD")) << a.Log();
  ASSERT_TRUE(SawCode("b", pageB, "BTISRD")) << b.Log();
  for (auto [who, page] : {std::pair<const char*, bm::test::Page*>{"a", &pageA}, {"b", &pageB}}) {
    ASSERT_TRUE(Sent(who, page->SendJson("BTDOPL", NoMessage()), "BTDOPL"));
    EXPECT_TRUE(SawCode(who, *page, "BTISPL"));
  }
  for (double hz : {kBassHz, kKeysHz}) {
    EXPECT_TRUE(Plays("a", probeA, hz)) << a.Log();
    EXPECT_TRUE(Plays("b", probeB, hz)) << b.Log();
  }
  for (auto [who, page] : {std::pair<const char*, bm::test::Page*>{"a", &pageA}, {"b", &pageB}}) {
    ASSERT_TRUE(Sent(who, page->SendJson("BTDOST", NoMessage()), "BTDOST"));
    EXPECT_TRUE(SawCode(who, *page, "BTISST"));
  }

  // a records a take over the tracks; it converts and uploads, and the file
  // on the server holds a's tone.
  ASSERT_TRUE(Sent("a", pageA.SendJson("BTDORE", NoMessage()), "BTDORE"));
  ASSERT_TRUE(SawCode("a", pageA, "BTISRS"));
  probeA.WaitForFreshFrames(72000);  // 1.5 s of the card's time
  Note("a", "card played 1.5 s while recording");
  ASSERT_TRUE(Sent("a", pageA.SendJson("BTDOST", NoMessage()), "BTDOST"));
  auto converted = SawCode("a", pageA, "BTISCD");
  ASSERT_TRUE(converted) << a.Log();
  Json::Value upload;
  upload["remoteFileName"] = "jam-5-take";
  upload["takeId"] = bm::test::ParseJsonText(converted->message)["takeId"].asInt();
  ASSERT_TRUE(Sent("a", pageA.SendJson("BTDOUP", upload), "BTDOUP jam-5-take"));
  ASSERT_TRUE(SawCode("a", pageA, "BTISUD")) << a.Log();
  {
    const std::string stored = ftp.root() + "/temptracks/jam-5-take.opus";
    int error = 0;
    OggOpusFile* file = op_open_file(stored.c_str(), &error);
    ASSERT_NE(file, nullptr) << error;
    const auto frames = op_pcm_total(file, -1);
    op_free(file);
    const double hz = quvo::mixer::test::DominantFrequency(quvo::mixer::test::DecodeAll(stored));
    Note("ftp", "temptracks/jam-5-take.opus: " + std::to_string(frames) + " frames, mostly " + Hz(hz));
    EXPECT_GT(frames, 48000);
    EXPECT_NEAR(hz, kToneA, 3);
  }

  // a's page sets b's volume: 0 silences b in a's playout, 99 brings b back.
  ASSERT_TRUE(Sent("a", pageA.SendCommand("VOLCHU", "0,2"), "VOLCHU:0,2"));
  EXPECT_TRUE(Plays("a", probeA, kToneB, true));
  ASSERT_TRUE(Sent("a", pageA.SendCommand("VOLCHU", "99,2"), "VOLCHU:99,2"));
  EXPECT_TRUE(Plays("a", probeA, kToneB));

  // a's page closes: a leaves, b's page hears of it; the page opens again
  // and logs in, and the two play together again.
  ASSERT_TRUE(pageA.Close());
  Note("a", "page's WebSocket closed");
  EXPECT_TRUE(Saw("b", pageB, "CONNDN:"));
  ASSERT_TRUE(pageA.Connect(a.bridgePort())) << pageA.BrowserLog();
  Note("a", "page's WebSocket open again");
  ASSERT_TRUE(Sent("a", pageA.Login({"127.0.0.1", signalling.port(), "jam", 1}), "login (user 1)"));
  EXPECT_TRUE(Saw("a", pageA, "CONNUP:", 2)) << a.Log();
  EXPECT_TRUE(Saw("b", pageB, "CONNUP:", 2)) << b.Log();
  EXPECT_TRUE(Plays("a", probeA, kToneB)) << a.Log();
  EXPECT_TRUE(Plays("b", probeB, kToneA)) << b.Log();

  // b is killed: a's page hears of the disconnect and a's audio path goes
  // on (its card plays on, its input levels keep coming).
  ASSERT_EQ(::kill(b.pid(), SIGKILL), 0);
  ASSERT_TRUE(bm::test::WaitFor([&] { return !b.Running(); }));
  Note("b", "killed (SIGKILL)");
  const size_t levels = pageA.InputLevelCount(), playedAtKill = probeA.frames();
  auto down = Saw("a", pageA, "CONNDN:", 1, 40s);
  EXPECT_TRUE(down && *down == "2") << a.Log();
  const size_t played = probeA.frames();
  Note("a", "card played " + std::to_string((played - playedAtKill) / 48) + " ms between the kill and CONNDN");
  EXPECT_TRUE(bm::test::WaitFor([&] { return probeA.frames() > played + 48000; }));
  EXPECT_TRUE(bm::test::WaitFor([&] { return pageA.InputLevelCount() > levels + 10; }));
  Note("a", "plays on (" + std::to_string((probeA.frames() - played) / 48) + " ms more), " +
                std::to_string(pageA.InputLevelCount() - levels) + " input levels since the kill, last " +
                pageA.LastInputLevels());
  EXPECT_NE(pageA.LastInputLevels(), "0,0");
  EXPECT_TRUE(Plays("a", probeA, kToneB, true));

  // b's next start finds the unclean shutdown: the report of the killed run
  // is archived and uploaded.
  ASSERT_TRUE(b.Start()) << b.Output();
  Note("b", "started again, bridge on port " + std::to_string(b.bridgePort()));
  const std::string archive = b.dataHome() + "/brindlemoor/logging/archived_logs";
  const std::regex reportName(R"(jam-2-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-RC\.txt)");
  // The report goes up in the background, under a temporary name that is
  // renamed when it is whole.
  std::vector<std::string> reports;
  EXPECT_TRUE(bm::test::WaitFor([&] {
    reports = bm::test::FilesIn(ftp.root() + "/bugs");
    return reports.size() == 1 && std::regex_match(reports[0], reportName);
  }));
  for (const auto& name : reports) Note("ftp", "bugs/" + name);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0], reportName)) << reports[0];
  const std::string report = bm::test::ReadFile(archive + "/" + reports[0]);
  EXPECT_NE(report.find("Reason why the logfile was sent: The client didn't shut down correctly."), std::string::npos);
  EXPECT_NE(report.find("Conductor::OnStartSession"), std::string::npos);  // the killed run's log
  EXPECT_EQ(bm::test::ReadFile(ftp.root() + "/bugs/" + reports[0]), report);

  // Every process left ends cleanly on SIGTERM.
  const bool endedA = a.TerminateCleanly();
  Note("a", endedA ? "exited 0 on SIGTERM" : "did not exit 0 on SIGTERM");
  EXPECT_TRUE(endedA) << a.Output();
  const bool endedB = b.TerminateCleanly();
  Note("b", endedB ? "exited 0 on SIGTERM" : "did not exit 0 on SIGTERM");
  EXPECT_TRUE(endedB) << b.Output();
  pageA.Stop();
}

}  // namespace
