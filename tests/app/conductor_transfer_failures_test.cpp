// The page hears of every download that fails at the FTP server's hands: a
// server that talks without end, a track that does not come at the size the
// server announced, a refused login. The session controller runs in the
// test's own process with a voice engine of its own; the page's view is read
// from the bridge's outgoing queue.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "session/webrtc_voe.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/page.h"
#include "tests/transfer/ftp_test_servers.h"

namespace quvo::app {
namespace {

using bm::test::ControllerUnderTest;
using bm::test::ParsePageJson;
using bm::test::ScriptedFtpServer;
using bm::test::ScriptedFtpSession;
namespace fs = std::filesystem;

class ConductorTransferFailuresTest : public bm::test::ConductorFixture {
 protected:
  void TearDown() override {
    ConductorFixture::TearDown();
    voe_.reset();
  }

  // The FTP account the jobs use, with a reply time-out of a second.
  void UseFtpServer(const std::string& address) {
    ASSERT_TRUE(bm::test::WriteFile(home_.config() + "/brindlemoor/settings.ini",
                                    "bridge.port=0\nice.local_addresses=127.0.0.1\nftp.host=" + address +
                                        "\nftp.user=u\nftp.password=p\nftp.connect_timeout_ms=2000\n"
                                        "ftp.reply_timeout_ms=1000\n"));
  }

  std::string music() const { return home_.data() + "/brindlemoor/Music"; }

  std::unique_ptr<cricket::VoeWrapper> voe_;
};

TEST_F(ConductorTransferFailuresTest, ADownloadFailedByTheServerIsToldToThePage) {
  struct Case {
    const char* name;
    std::function<void(ScriptedFtpSession&)> script;
  };
  const Case cases[] = {
      {"a greeting of 220- lines without end",
       [](ScriptedFtpSession& s) {
         s.Stream("220-still here\r\n", 16, std::chrono::milliseconds(100), std::chrono::seconds(20));
       }},
      {"a reply one byte every 200 ms",
       [](ScriptedFtpSession& s) {
         s.Stream("220-slow\r\n", 1, std::chrono::milliseconds(200), std::chrono::seconds(20));
       }},
      {"a track short of its announced size",
       [](ScriptedFtpSession& s) {
         s.Login();
         if (s.ExpectTransfer("RETR") && s.AcceptData()) {
           s.Send("150 Opening BINARY mode data connection for bass.opus (73897 bytes).\r\n");
           s.SendData(std::string(24632, 'b'));
           s.CloseData();
           s.Send("226 Transfer complete.\r\n");
         }
         s.Drain();
       }},
      {"a refused login",
       [](ScriptedFtpSession& s) {
         s.Send("220 ready\r\n");
         if (s.Expect("USER")) s.Send("331 password please\r\n");
         if (s.Expect("PASS")) s.Send("530 Login incorrect.\r\n");
         s.Drain();
       }},
  };
  auto& c = MakeController();
  voe_ = std::make_unique<cricket::VoeWrapper>();
  c->SetVoeWrapper(voe_.get());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedFtpServer server(test.script);
    UseFtpServer(server.address());
    Login(c, 1);
    ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
    c.page.clear();

    const auto start = std::chrono::steady_clock::now();
    quvo::bridge::BackingTrackMap tracks;
    auto track = std::make_shared<quvo::bridge::BackingTrack>();
    track->clientUrl = "songs/bass.opus";
    track->trackId = 1;
    tracks.emplace(track->clientUrl, track);
    c->OnAddBackingTracks(0, tracks);
    ASSERT_TRUE(Pump([&] { return !PageMessages(c, BTEDOW).empty(); }, std::chrono::seconds(30)));
    // Well before the servers above would give up by themselves.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    EXPECT_EQ(PageMessages(c, BTEDOW),
              std::vector<std::string>{
                  "Conductor::OnFtpFileDownloadError() - File 'songs/bass.opus' could not be downloaded"});
    EXPECT_TRUE(PageMessages(c, BTISWD).empty());
    EXPECT_FALSE(fs::exists(music() + "/bass.opus"));

    c->OnLeaveSession();
    ASSERT_TRUE(Pump([&] { return server.Idle(); }, std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace quvo::app
