// The session controller's backing tracks, takes and transfers in the test's
// own process: a controller in a session with a voice engine of its own
// (its mixer; no sound card: the test hands the mixer the captured audio),
// real FTP servers on loopback (pyftpdlib, or a scripted one that stalls),
// and the page's view read from the bridge's outgoing queue.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/make_shared.hpp>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio_engine/mixer.h"
#include "session/webrtc_voe.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/page_driver.h"
#include "tests/app/tracks_test_support.h"

namespace quvo::app {
namespace {

using bm::test::ConductorFixture;
using bm::test::ControllerUnderTest;
using bm::test::ParsePageJson;
using bm::test::PyFtpServer;
using bm::test::ReadFile;
using bm::test::ScriptedFtpServer;
using bm::test::ScriptedFtpSession;
using bm::test::TrackServer;
using bm::test::WaitFor;
namespace fs = std::filesystem;

// A log sink that holds the controller's all-tracks-ended record, inside
// the mixer's report on the track's reader thread, until Close has begun
// (its first record), and then a while longer.
class HoldingSink
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::concurrent_feeding> {
 public:
  void consume(const boost::log::record_view&, const std::string& line) {
    if (line.find("Conductor::Close()") != std::string::npos) closeBegun = true;
    if (line.find("Conductor::OnAllFilesEnded()") == std::string::npos || entered.exchange(true)) return;
    sawClose = WaitFor([&] { return closeBegun.load(); }, std::chrono::seconds(10));
    // Long past what a Close that does not wait takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    returned = true;
  }
  std::atomic<bool> closeBegun{false}, entered{false}, sawClose{false}, returned{false};
};

class ConductorTracksTest : public ConductorFixture {
 protected:
  // A controller in a session whose voice engine is the test's own.
  ControllerUnderTest& StartSession(int userId = 1) {
    auto& c = MakeController();
    voe_ = std::make_unique<cricket::VoeWrapper>();
    c->SetVoeWrapper(voe_.get());
    Login(c, userId);
    EXPECT_TRUE(Pump([&] { return SignedIn(c); }));
    EXPECT_TRUE(mixer()->IsInitialized());
    return c;
  }

  void TearDown() override {
    ConductorFixture::TearDown();
    voe_.reset();
  }

  quvo::mixer::Mixer* mixer() { return voe_->base()->GetMixer(); }

  // Stands in for the sound card's capture thread, with which file inputs
  // advance: a 10 ms block of silence every millisecond until Stop.
  class CaptureThread {
   public:
    explicit CaptureThread(quvo::mixer::Mixer* mixer)
        : thread_([this, mixer] {
            std::vector<int16_t> block(960, 0);
            while (running_.load()) {
              mixer->OnRecordedData(block.data(), 480);
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }) {}
    ~CaptureThread() { Stop(); }
    void Stop() {
      running_ = false;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> running_{true};
    std::thread thread_;
  };

  std::string music() const { return home_.data() + "/brindlemoor/Music"; }

  // The FTP account the jobs use (read by every job).
  void UseFtpServer(const std::string& address, const std::string& user, const std::string& password,
                    int replyTimeoutMs = 5000) {
    ASSERT_TRUE(bm::test::WriteFile(home_.config() + "/brindlemoor/settings.ini",
                                    "bridge.port=0\nice.local_addresses=127.0.0.1\nftp.host=" + address +
                                        "\nftp.user=" + user + "\nftp.password=" + password +
                                        "\nftp.connect_timeout_ms=2000\nftp.reply_timeout_ms=" +
                                        std::to_string(replyTimeoutMs) + "\n"));
  }

  static quvo::bridge::BackingTrackMap Batch(const std::vector<std::string>& urls) {
    quvo::bridge::BackingTrackMap tracks;
    int id = 1;
    for (const auto& url : urls) {
      auto t = std::make_shared<quvo::bridge::BackingTrack>();
      t->clientUrl = url;
      t->gain = 80;
      t->trackId = id++;
      tracks.emplace(url, t);
    }
    return tracks;
  }

  // Records one take of `seconds` of a tone, handing the mixer the capture
  // as the sound card's thread would; the take's id once converted.
  int RecordTake(ControllerUnderTest& c, double hz, double seconds) {
    const size_t before = PageMessages(c, BTISCD).size();
    c->OnRecordTrack();
    const int frames = static_cast<int>(seconds * 48000);
    const auto tone = quvo::mixer::test::StereoTone(hz, frames, 12000);
    // Five times real time: the recorder's writer drains its ring every 10 ms.
    for (int at = 0; at < frames; at += 480) {
      mixer()->OnRecordedData(tone.data() + 2 * at, std::min(480, frames - at));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    c->OnStopTracks();
    if (!Pump([&] { return PageMessages(c, BTISCD).size() > before; })) return -1;
    Json::Value payload;
    Json::Reader().parse(PageMessages(c, BTISCD).back(), payload);
    return payload["takeId"].asInt();
  }

  // Hands the mixer `seconds` of a tone as captured audio about thirty times
  // faster than real time (for long takes; a late writer only drops some).
  void FeedLongTone(double hz, double seconds) {
    const int frames = static_cast<int>(seconds * 48000);
    constexpr int kBlock = 8192;
    for (int at = 0; at < frames; at += kBlock) {
      const int n = std::min(kBlock, frames - at);
      const auto block = quvo::mixer::test::StereoTone(hz, n, 12000, at);
      mixer()->OnRecordedData(block.data(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string TakePath(int takeId) {
    std::string path;
    EXPECT_TRUE(mixer()->GetFilePathForTake(takeId, &path));
    return path;
  }

  std::unique_ptr<cricket::VoeWrapper> voe_;
};

// A batch: every accepted track is fetched into the music folder under its
// last name (also after a '\'), gets a mixer input and one BTISWD; refused
// tracks are told to the page and fetched by nobody; a second batch is
// refused with a message to the page.
TEST_F(ConductorTracksTest, BatchIsFetchedIntoTheMusicFolderOnceASession) {
  TrackServer tracks({{"songs/7/bass.opus", 220}, {"songs\\7\\drums.opus", 330}, {"songs/7/keys.opus", 440},
                      {"other/bass.opus", 550}},
                     0.5);
  ASSERT_TRUE(tracks.ok());
  UseFtpServer(tracks.server().address(), TrackServer::kUser, TrackServer::kPassword);
  auto& c = StartSession();
  const int firstInput = mixer()->NextFileInputId();

  c->OnAddBackingTracks(0, Batch({"songs/7/bass.opus", "songs\\7\\drums.opus", "songs/7/keys.opus", "a/..",
                                  "other/bass.opus", "songs/7/keys.opus\r\nDELE songs/7/bass.opus"}));
  ASSERT_TRUE(Pump([&] { return PageMessages(c, BTISWD).size() == 3; }));
  PumpFor(std::chrono::milliseconds(100));
  // Key order: "other/bass.opus" comes first and keeps the name "bass.opus";
  // "songs/7/bass.opus" is refused for it.
  auto reported = PageMessages(c, BTISWD);
  EXPECT_EQ(reported[0], "{\"trackId\": 5,\"inputId\": " + std::to_string(firstInput) + "}");
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_EQ(PageMessages(c, BTEDOW).size(), 3u);  // "a/..", the CR LF one and the second "bass.opus"
  for (const auto& type : PageTypes(c, BTEDOW)) EXPECT_EQ(type, "error");
  EXPECT_TRUE(PageMessages(c, BTISRD).empty());  // refused tracks never arrive
  EXPECT_EQ(bm::test::FilesIn(music()), (std::vector<std::string>{"bass.opus", "drums.opus", "keys.opus"}));
  EXPECT_EQ(ReadFile(music() + "/bass.opus"), ReadFile(tracks.root() + "/other/bass.opus"));
  EXPECT_EQ(ReadFile(music() + "/drums.opus"), ReadFile(tracks.root() + "/songs\\7\\drums.opus"));
  EXPECT_EQ(ReadFile(music() + "/keys.opus"), ReadFile(tracks.root() + "/songs/7/keys.opus"));
  EXPECT_EQ(mixer()->NextFileInputId(), firstInput + 3);
  EXPECT_EQ(tracks.server().CountInLog("<- RETR "), 3);
  EXPECT_EQ(tracks.server().CountInLog("<- DELE "), 0);

  c->OnAddBackingTracks(0, Batch({"songs/7/keys.opus"}));
  ASSERT_EQ(PageMessages(c, BTGERR).size(), 1u);
  EXPECT_EQ(PageMessages(c, BTGERR)[0], "Conductor::OnAddBackingTracks() - Tried to add more backing tracks");
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(tracks.server().CountInLog("<- RETR "), 3);
  EXPECT_EQ(PageMessages(c, BTISWD).size(), 3u);
}

// All tracks of a batch arrive: one BTISWD each in download order, then
// BTISRD once.
TEST_F(ConductorTracksTest, ACompleteBatchEndsWithOneBtisrd) {
  TrackServer tracks({{"s/a.opus", 300}, {"s/b.opus", 400}}, 0.3);
  ASSERT_TRUE(tracks.ok());
  UseFtpServer(tracks.server().address(), TrackServer::kUser, TrackServer::kPassword);
  auto& c = StartSession();
  c->OnAddBackingTracks(0, Batch({"s/a.opus", "s/b.opus"}));
  ASSERT_TRUE(Pump([&] { return !PageMessages(c, BTISRD).empty(); }));
  c.Drain();
  std::vector<std::string> order;
  for (const auto& m : c.page) {
    auto json = ParsePageJson(m);
    if (json && (json->code == BTISWD || json->code == BTISRD)) order.push_back(json->code);
  }
  EXPECT_EQ(order, (std::vector<std::string>{BTISWD, BTISWD, BTISRD}));
  EXPECT_EQ(PageMessages(c, BTISRD)[0], "Conductor::OnFtpFileDownloaded - All tracks are downloaded");
}

// Leaving while the batch's download hangs stops it: nothing of the old
// batch is reported or written afterwards, and the next session's batch
// with the same track is fetched whole.
TEST_F(ConductorTracksTest, LeavingStopsTheBatchsDownload) {
  std::atomic<bool> retrieving{false};
  ScriptedFtpServer stalling([&](ScriptedFtpSession& s) {
    s.Login();
    if (!s.ExpectTransfer("RETR")) return;
    s.Send("150 opening\r\n");
    if (!s.AcceptData()) return;
    s.SendData(std::string(1000, 'x'));  // a part, then nothing more
    retrieving = true;
    s.Drain();
  });
  // The job would wait half a minute for more data on its own.
  UseFtpServer(stalling.address(), "u", "p", 30000);
  auto& c = StartSession();
  c->OnAddBackingTracks(0, Batch({"songs/bass.opus"}));
  ASSERT_TRUE(Pump([&] { return retrieving.load(); }));
  c->OnLeaveSession();
  EXPECT_EQ(c->sessionState(), kNoSession);
  // The job is gone: its connection closed, long before its own time-out
  // (or the scripted server's, 10 s).
  EXPECT_TRUE(WaitFor([&] { return stalling.Idle(); }, std::chrono::seconds(5)));
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(PageMessages(c, BTISWD).empty());
  EXPECT_TRUE(PageMessages(c, BTEDOW).empty());
  EXPECT_FALSE(fs::exists(music() + "/bass.opus"));

  TrackServer tracks({{"songs/bass.opus", 220}}, 0.3);
  ASSERT_TRUE(tracks.ok());
  UseFtpServer(tracks.server().address(), TrackServer::kUser, TrackServer::kPassword);
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
  c->OnAddBackingTracks(0, Batch({"songs/bass.opus"}));
  ASSERT_TRUE(Pump([&] { return !PageMessages(c, BTISRD).empty(); }));
  EXPECT_EQ(PageMessages(c, BTISWD).size(), 1u);
  EXPECT_EQ(ReadFile(music() + "/bass.opus"), ReadFile(tracks.root() + "/songs/bass.opus"));
}

// A batch sent while no session runs (before the first one, after a leave)
// is refused with an error to the page, fetches nothing and does not use up
// the next session's batch: that one is fetched, gets inputs and plays.
TEST_F(ConductorTracksTest, ABatchOutsideASessionIsRefusedAndTheNextSessionsBatchPlays) {
  TrackServer tracks({{"songs/a.opus", 300}}, 1.2);
  ASSERT_TRUE(tracks.ok());
  UseFtpServer(tracks.server().address(), TrackServer::kUser, TrackServer::kPassword);
  auto& c = MakeController();
  voe_ = std::make_unique<cricket::VoeWrapper>();
  c->SetVoeWrapper(voe_.get());
  const std::string refused = "Conductor::OnAddBackingTracks() - Not in a session; the backing tracks are refused";

  for (const char* when : {"before the first session", "after a leave"}) {
    SCOPED_TRACE(when);
    const size_t errors = PageMessages(c, BTGERR).size(), written = PageMessages(c, BTISWD).size(),
                 ready = PageMessages(c, BTISRD).size(), playing = PageMessages(c, BTISPL).size();
    const int fetched = tracks.server().CountInLog("<- RETR ");
    c->OnAddBackingTracks(0, Batch({"songs/a.opus"}));
    ASSERT_EQ(PageMessages(c, BTGERR).size(), errors + 1);
    EXPECT_EQ(PageMessages(c, BTGERR).back(), refused);
    EXPECT_EQ(PageTypes(c, BTGERR).back(), "error");
    PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(tracks.server().CountInLog("<- RETR "), fetched);
    EXPECT_EQ(PageMessages(c, BTISWD).size(), written);

    Login(c, 1);
    ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
    const int firstInput = mixer()->NextFileInputId();
    c->OnAddBackingTracks(0, Batch({"songs/a.opus"}));
    ASSERT_TRUE(Pump([&] { return PageMessages(c, BTISRD).size() == ready + 1; })) << when;
    EXPECT_EQ(PageMessages(c, BTGERR).size(), errors + 1);  // not "Tried to add more backing tracks"
    EXPECT_EQ(PageMessages(c, BTISWD).back(), "{\"trackId\": 1,\"inputId\": " + std::to_string(firstInput) + "}");
    EXPECT_EQ(ReadFile(music() + "/a.opus"), ReadFile(tracks.root() + "/songs/a.opus"));
    c->OnPlayTracks();
    ASSERT_EQ(PageMessages(c, BTISPL).size(), playing + 1);
    EXPECT_EQ(PageMessages(c, BTISPL).back(), "{\"songLength\":1}");
    EXPECT_TRUE(PageMessages(c, BTEPLS).empty());
    c->OnStopTracks();
    c->OnLeaveSession();
  }
}

// Two tracks play and the page removes the longer one from the mix: when
// the other ends, the page still gets the end of all tracks, and playback
// stops.
TEST_F(ConductorTracksTest, RemovingAPlayingTrackStillEndsWithAllTracksEnded) {
  TrackServer tracks({{"s/long.opus", 300}, {"s/short.opus", 500}}, 0.5);
  ASSERT_TRUE(tracks.ok());
  // The long one: 6 s, far longer than the test waits.
  ASSERT_TRUE(quvo::mixer::test::MakeOpusTone(tracks.root() + "/s", "long.opus", 300, 6 * 48000, 8192));
  fs::remove(tracks.root() + "/s/long.opus.pcm");
  UseFtpServer(tracks.server().address(), TrackServer::kUser, TrackServer::kPassword);
  auto& c = StartSession();
  c->OnAddBackingTracks(0, Batch({"s/long.opus", "s/short.opus"}));
  ASSERT_TRUE(Pump([&] { return !PageMessages(c, BTISRD).empty(); }));
  std::map<int, int> inputOfTrack;
  for (const auto& m : PageMessages(c, BTISWD)) {
    Json::Value written;
    ASSERT_TRUE(Json::Reader().parse(m, written));
    inputOfTrack[written["trackId"].asInt()] = written["inputId"].asInt();
  }
  ASSERT_EQ(inputOfTrack.size(), 2u);

  c->OnPlayTracks();
  ASSERT_EQ(PageMessages(c, BTISPL), std::vector<std::string>{"{\"songLength\":6}"});
  // The sound card's capture thread: the tracks advance with it.
  CaptureThread capture(mixer());
  c->OnTrackRemovedFromMix(inputOfTrack[1]);
  const bool ended = Pump([&] { return !PageMessages(c, BTISFE).empty(); });
  PumpFor(std::chrono::milliseconds(100));
  capture.Stop();
  ASSERT_TRUE(ended);
  EXPECT_EQ(PageMessages(c, BTISFE).size(), 1u);
  EXPECT_EQ(PageMessages(c, BTISST),
            std::vector<std::string>{"Conductor::OnAllFilesEnded() - Not recording, so playout of tracks is stopped"});
  EXPECT_EQ(mixer()->PlayingCount(), 0);
}

// Quitting while the mixer reports that all tracks ended: Close does not
// return (and the controller cannot go) before the report has returned.
TEST_F(ConductorTracksTest, CloseWaitsForAMixerReportUnderWay) {
  auto& c = StartSession();
  ASSERT_TRUE(quvo::mixer::test::MakeOpusTone(music(), "short.opus", 300, 4800));
  auto holding = boost::make_shared<HoldingSink>();
  auto sink = boost::make_shared<boost::log::sinks::unlocked_sink<HoldingSink>>(holding);
  sink->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
  boost::log::core::get()->add_sink(sink);
  ASSERT_NE(mixer()->AddFileInput(music() + "/short.opus", 1.0f), nullptr);
  ASSERT_TRUE(mixer()->PlayAllFileInputs());
  CaptureThread capture(mixer());
  const bool entered = WaitFor([&] { return holding->entered.load(); });
  if (entered) c->Close();
  const bool returnedFirst = holding->returned.load();
  WaitFor([&] { return holding->returned.load(); });
  capture.Stop();
  boost::log::core::get()->remove_sink(sink);
  ASSERT_TRUE(entered);
  EXPECT_TRUE(holding->sawClose.load());
  EXPECT_TRUE(returnedFirst);
}

// Tracks named like takes share the music folder with them: they are
// refused (told to the page, fetched by nobody), the batch's other track is
// fetched, and a take recorded meanwhile stays whole.
TEST_F(ConductorTracksTest, ATrackNamedLikeATakeIsRefusedAndTheTakeStaysWhole) {
  TrackServer tracks({{"tracks/take_1.opus", 300}, {"tracks/take_1.pcm", 400}, {"tracks/bass.opus", 500}}, 3.0);
  ASSERT_TRUE(tracks.ok());
  UseFtpServer(tracks.server().address(), TrackServer::kUser, TrackServer::kPassword);
  auto& c = StartSession();
  c->OnAddBackingTracks(0, Batch({"/tracks/take_1.opus", "/tracks/take_1.pcm", "/tracks/bass.opus"}));
  EXPECT_EQ(PageMessages(c, BTEDOW).size(), 2u);
  const int take = RecordTake(c, 1000, 1.0);
  ASSERT_EQ(take, 1);
  ASSERT_TRUE(Pump([&] { return PageMessages(c, BTISWD).size() == 1; }));
  PumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(tracks.server().CountInLog("<- RETR "), 1);
  EXPECT_EQ(ReadFile(music() + "/bass.opus"), ReadFile(tracks.root() + "/tracks/bass.opus"));
  EXPECT_EQ(fs::file_size(music() + "/take_1.pcm"), 192000u);
  const auto decoded = quvo::mixer::test::DecodeAll(music() + "/take_1.opus");
  EXPECT_EQ(decoded.size(), 2u * 48000);
  EXPECT_NEAR(quvo::mixer::test::DominantFrequency(decoded), 1000, 2);
  // The next take leaves the track alone too.
  ASSERT_EQ(RecordTake(c, 700, 0.5), 2);
  EXPECT_EQ(ReadFile(music() + "/bass.opus"), ReadFile(tracks.root() + "/tracks/bass.opus"));
}

// A small tmpfs mounted on a folder while it exists (tests run as root).
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& folder, int kib) : folder_(folder) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  uint64_t FreeBytes() const {
    struct statvfs s {};
    return ::statvfs(folder_.c_str(), &s) == 0 ? uint64_t(s.f_bavail) * s.f_frsize : 0;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// A take recorded into a nearly full disk: the page hears of it while the
// take goes on and, at the stop, that the take could not be kept; nothing
// of it stays. When space is freed, the next take records and converts,
// and takes can be deleted: the recorder is usable again.
TEST_F(ConductorTracksTest, AfterATakeFailsOnAFullDiskTheNextTakeRecords) {
  // The data folder, and with it the music folder, on a disk of 1 MiB.
  ScopedTmpfs disk(home_.data(), 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root?)";
  auto& c = StartSession();
  // About 64 KiB are left: a third of a second of a take.
  const std::string filler = home_.data() + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(disk.FreeBytes() - 64 * 1024, 'f');
    ASSERT_TRUE(out.good());
  }

  c->OnRecordTrack();
  ASSERT_EQ(PageMessages(c, BTISRS).size(), 1u);
  const int frames = 2 * 48000;
  const auto tone = quvo::mixer::test::StereoTone(1000, frames, 12000);
  for (int at = 0; at < frames; at += 480) {
    mixer()->OnRecordedData(tone.data() + 2 * at, 480);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Heard while still recording.
  const std::string full = "Conductor::OnRecordingWriteFailed() - Take 1 cannot be written to the disk (is it full?)";
  const std::string lost = "Conductor::OnConversionOfRecordedFileFailed() - Take 1 could not be kept";
  EXPECT_TRUE(Pump([&] { return !PageMessages(c, BTGERR).empty(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(mixer()->IsRecording());
  EXPECT_EQ(PageMessages(c, BTGERR), std::vector<std::string>{full});
  EXPECT_EQ(PageTypes(c, BTGERR), std::vector<std::string>{"error"});
  c->OnStopTracks();
  ASSERT_TRUE(Pump([&] { return !PageMessages(c, BTGERR).empty() && PageMessages(c, BTGERR).back() == lost; }));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(PageMessages(c, BTISCD).empty());
  EXPECT_EQ(bm::test::FilesIn(music()), std::vector<std::string>{});

  // Space is freed: the next take records and converts, and can be deleted.
  fs::remove(filler);
  const int take = RecordTake(c, 700, 1.0);
  EXPECT_TRUE(PageMessages(c, BTERES).empty());
  ASSERT_EQ(take, 2);
  std::string path;
  ASSERT_TRUE(mixer()->GetFilePathForTake(take, &path));
  const auto decoded = quvo::mixer::test::DecodeAll(path);
  EXPECT_EQ(decoded.size(), 2u * 48000);
  EXPECT_NEAR(quvo::mixer::test::DominantFrequency(decoded), 700, 2);
  c->OnDeleteTake(take);
  EXPECT_EQ(PageMessages(c, BTISDD), std::vector<std::string>{"{ \"takeId\":2 }"});
  EXPECT_TRUE(PageMessages(c, BTEDEL).empty());
  EXPECT_EQ(PageMessages(c, BTGERR), (std::vector<std::string>{full, lost}));
  // Nothing is left open on the disk when it goes.
  c->OnLeaveSession();
}

// Takes: recorded, converted (BTISCD), uploaded under a temporary name and
// moved (BTISUD, the file byte-identical), refused names and unknown takes
// told to the page, a name sent again stands for its latest take, a failed
// upload told to the page, delete.
TEST_F(ConductorTracksTest, TakesAreRecordedUploadedAndDeleted) {
  TrackServer server({}, 0);
  ASSERT_TRUE(server.ok());
  UseFtpServer(server.server().address(), TrackServer::kUser, TrackServer::kPassword);
  auto& c = StartSession();

  const int take = RecordTake(c, 1000, 1.0);
  ASSERT_GT(take, 0);
  EXPECT_EQ(PageMessages(c, BTISRS).size(), 1u);
  EXPECT_EQ(PageMessages(c, BTISRT).size(), 1u);
  Json::Value converted;
  ASSERT_TRUE(Json::Reader().parse(PageMessages(c, BTISCD).back(), converted));
  std::string takePath;
  ASSERT_TRUE(mixer()->GetFilePathForTake(take, &takePath));
  const auto decoded = quvo::mixer::test::DecodeAll(takePath);
  EXPECT_EQ(decoded.size(), 2u * 48000);
  EXPECT_NEAR(quvo::mixer::test::DominantFrequency(decoded), 1000, 2);
  int takeInput = -1;
  ASSERT_TRUE(mixer()->TakeInputId(take, &takeInput));
  EXPECT_EQ(converted["inputId"].asInt(), takeInput);

  c->OnUploadTrack("first.opus", take);
  ASSERT_TRUE(Pump([&] { return !PageMessages(c, BTISUD).empty(); }));
  EXPECT_EQ(PageMessages(c, BTISUD)[0], "{ \"takeId\":" + std::to_string(take) + " }");
  EXPECT_EQ(PageMessages(c, BTISUG).size(), 1u);
  EXPECT_EQ(ReadFile(server.root() + "/temptracks/first.opus"), ReadFile(takePath));
  EXPECT_FALSE(fs::exists(server.root() + "/temptracks/temp/first.opus"));

  // Names that would leave the upload folders or break the FTP command.
  for (const std::string& name : {std::string(".opus"), std::string("..opus"), std::string("...opus"),
                                  std::string("a/b.opus"), std::string("..\\up.opus"),
                                  std::string("x\r\nDELE first.opus.opus")}) {
    c->OnUploadTrack(name, take);
  }
  c->OnUploadTrack("unknown.opus", 99);
  EXPECT_EQ(PageMessages(c, BTGERR).size(), 7u);
  EXPECT_EQ(PageMessages(c, BTGERR).back(), "Conductor::OnUploadTrack() - takeId not found!");

  // The same name for a second take: the report names the second take.
  const int second = RecordTake(c, 700, 0.5);
  ASSERT_GT(second, take);
  c->OnUploadTrack("first.opus", second);
  ASSERT_TRUE(Pump([&] { return PageMessages(c, BTISUD).size() == 2; }));
  EXPECT_EQ(PageMessages(c, BTISUD)[1], "{ \"takeId\":" + std::to_string(second) + " }");
  std::string secondPath;
  ASSERT_TRUE(mixer()->GetFilePathForTake(second, &secondPath));
  EXPECT_EQ(ReadFile(server.root() + "/temptracks/first.opus"), ReadFile(secondPath));
  EXPECT_EQ(server.server().CountInLog("<- STOR "), 2);
  EXPECT_EQ(server.server().CountInLog("<- DELE "), 0);

  // A failed upload (the temporary folder is gone) reaches the page.
  fs::remove_all(server.root() + "/temptracks/temp");
  c->OnUploadTrack("second.opus", second);
  ASSERT_TRUE(Pump([&] { return PageMessages(c, BTGERR).size() == 8; }));
  EXPECT_EQ(PageMessages(c, BTGERR).back(), "Conductor::OnFtpFileUploadError() - File '" + secondPath +
                                        "' could not be uploaded (take " + std::to_string(second) +
                                        " as \"second.opus\")");
  EXPECT_EQ(PageTypes(c, BTGERR).back(), "error");
  EXPECT_EQ(PageMessages(c, BTISUD).size(), 2u);

  c->OnDeleteTake(take);
  EXPECT_EQ(PageMessages(c, BTISDD), std::vector<std::string>{"{ \"takeId\":" + std::to_string(take) + " }"});
  EXPECT_FALSE(fs::exists(takePath));
  c->OnDeleteTake(take);
  EXPECT_EQ(PageMessages(c, BTEDEL), std::vector<std::string>{"Conductor::OnDeleteTake() - Take was not deleted"});
}

// Two takes uploaded under one name, the second 0.3 s after the first while
// the (throttled) server still receives the first: each upload is reported
// for its own take, and the file under the name is one whole take that
// decodes.
TEST_F(ConductorTracksTest, TheSameNameUploadedTwiceAtOnceLeavesOneWholeTake) {
  TrackServer server({}, 0, 6000);
  ASSERT_TRUE(server.ok());
  UseFtpServer(server.server().address(), TrackServer::kUser, TrackServer::kPassword, 20000);
  auto& c = StartSession();
  const int first = RecordTake(c, 600, 2.0);
  const int second = RecordTake(c, 900, 2.0);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  const std::string firstBytes = ReadFile(TakePath(first)), secondBytes = ReadFile(TakePath(second));
  // Each upload takes the server more than a second.
  ASSERT_GT(firstBytes.size(), 6000u);
  ASSERT_GT(secondBytes.size(), 6000u);

  c->OnUploadTrack("song.opus", first);
  PumpFor(std::chrono::milliseconds(300));
  c->OnUploadTrack("song.opus", second);
  ASSERT_TRUE(Pump([&] { return PageMessages(c, BTISUD).size() + PageMessages(c, BTGERR).size() >= 2; },
                   std::chrono::seconds(30)));
  PumpFor(std::chrono::milliseconds(300));
  auto uploaded = PageMessages(c, BTISUD);
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{"{ \"takeId\":" + std::to_string(first) + " }",
                                                "{ \"takeId\":" + std::to_string(second) + " }"}));
  EXPECT_TRUE(PageMessages(c, BTGERR).empty());

  const std::string stored = server.root() + "/temptracks/song.opus";
  const std::string storedBytes = ReadFile(stored);
  EXPECT_TRUE(storedBytes == firstBytes || storedBytes == secondBytes) << storedBytes.size() << " bytes, neither take";
  const auto decoded = quvo::mixer::test::DecodeAll(stored);
  EXPECT_EQ(decoded.size(), 2u * 2 * 48000);
  const double hz = quvo::mixer::test::DominantFrequency(decoded);
  EXPECT_TRUE(std::abs(hz - 600) < 3 || std::abs(hz - 900) < 3) << hz;
  EXPECT_TRUE(bm::test::FilesIn(server.root() + "/temptracks/temp").empty());
}

// An upload asked for just before the page leaves, while the server is slow
// to greet: the page rejoins and records a new take with the same id, which
// the music folder now holds under the same name. The upload sends the take
// it was asked for, and its report, naming a take id of the session that was
// left, is not read as the new session's take.
TEST_F(ConductorTracksTest, AnUploadAskedForBeforeALeaveSendsThatSessionsTake) {
  std::atomic<bool> greet{false};
  std::mutex storedLock;
  std::string stored;
  ScriptedFtpServer slow([&](ScriptedFtpSession& s) {
    WaitFor([&] { return greet.load(); }, std::chrono::seconds(30));
    s.Login();
    s.ServeUploadAndMove([&](std::string data) {
      std::lock_guard<std::mutex> lock(storedLock);
      stored = std::move(data);
    });
  });
  UseFtpServer(slow.address(), "u", "p", 30000);
  auto& c = StartSession();
  const int take = RecordTake(c, 600, 1.0);
  ASSERT_GT(take, 0);
  const std::string path = TakePath(take);
  const std::string asked = ReadFile(path);
  c->OnUploadTrack("song.opus", take);
  ASSERT_TRUE(WaitFor([&] { return slow.connections() == 1; }));

  c->OnLeaveSession();
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
  const int again = RecordTake(c, 900, 1.0);
  ASSERT_EQ(again, take);  // take ids start again in every session
  ASSERT_EQ(TakePath(again), path);
  ASSERT_NE(ReadFile(path), asked);

  greet = true;
  ASSERT_TRUE(WaitFor([&] { return slow.Received("QUIT"); }, std::chrono::seconds(30)));
  PumpFor(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(storedLock);
    EXPECT_TRUE(stored == asked) << stored.size() << " bytes sent, not the take asked for";
  }
  EXPECT_TRUE(PageMessages(c, BTISUD).empty());
  EXPECT_TRUE(log_.Contains("Conductor::OnTakeUploadReport() - Report of an earlier session ignored"));
}

// A take is uploaded only once it is converted: asked for while it is being
// recorded, or right after the stop while it is converted, the upload is
// refused (nothing reaches the server); after BTISCD it goes.
TEST_F(ConductorTracksTest, ATakeIsUploadedOnlyOnceItIsConverted) {
  TrackServer server({}, 0);
  ASSERT_TRUE(server.ok());
  UseFtpServer(server.server().address(), TrackServer::kUser, TrackServer::kPassword);
  auto& c = StartSession();
  c->OnRecordTrack();
  FeedLongTone(500, 30);
  c->OnUploadTrack("early.opus", 1);
  EXPECT_EQ(PageMessages(c, BTGERR), std::vector<std::string>{"Conductor::OnUploadTrack() - takeId not found!"});
  c->OnStopTracks();
  const bool convertedAlready = !PageMessages(c, BTISCD).empty();
  c->OnUploadTrack("early.opus", 1);
  if (!convertedAlready) {
    EXPECT_EQ(PageMessages(c, BTGERR).size(), 2u);
  }
  ASSERT_TRUE(Pump([&] { return !PageMessages(c, BTISCD).empty(); }));
  PumpFor(std::chrono::milliseconds(300));
  if (!convertedAlready) {
    EXPECT_EQ(server.server().CountInLog("<- STOR "), 0);
    EXPECT_TRUE(PageMessages(c, BTISUD).empty());
  }

  c->OnUploadTrack("converted.opus", 1);
  ASSERT_TRUE(Pump([&] { return PageMessages(c, BTISUD).size() == 1u + (convertedAlready ? 1 : 0); }));
  EXPECT_EQ(ReadFile(server.root() + "/temptracks/converted.opus"), ReadFile(TakePath(1)));
}

// Leaving while a long take (three minutes) is converted: the leave does not
// wait for the conversion, no half take is left, and the page hears that the
// take was not kept (never BTISCD).
TEST_F(ConductorTracksTest, LeavingDuringAConversionReturnsAndThePageHearsOfTheTake) {
  auto& c = StartSession();
  c->OnRecordTrack();
  FeedLongTone(500, 180);
  c->OnStopTracks();
  // The conversion has begun once its file is there.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(music() + "/take_1.opus"); }));
  ASSERT_TRUE(PageMessages(c, BTISCD).empty());
  const auto start = std::chrono::steady_clock::now();
  c->OnLeaveSession();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("leaving during the conversion took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(c->sessionState(), kNoSession);
  EXPECT_EQ(PageMessages(c, BTGERR),
            std::vector<std::string>{"Conductor::OnConversionOfRecordedFileFailed() - Take 1 could not be kept"});
  EXPECT_EQ(PageTypes(c, BTGERR), std::vector<std::string>{"error"});
  // The conversion was cut short, not waited for.
  EXPECT_FALSE(fs::exists(music() + "/take_1.opus"));
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(PageMessages(c, BTISCD).empty());
}

// The texts the page gets from the mixer's and the jobs' reports.
TEST_F(ConductorTracksTest, ReportsToThePage) {
  auto& c = StartSession();
  c->OnConversionOfRecordedFileComplete("/m/take_3.opus", 3, 100004, 0.75f);
  c->OnConversionOfRecordedFileComplete("/m/take_4.opus", 4, 100005, 1.0f);
  EXPECT_EQ(PageMessages(c, BTISCD),
            (std::vector<std::string>{"{ \"takeId\":3, \"inputId\": 100004,\"initialGain\":0.75}",
                                      "{ \"takeId\":4, \"inputId\": 100005,\"initialGain\":1}"}));
  c->OnConversionOfRecordedFileFailed(5);
  EXPECT_EQ(PageMessages(c, BTGERR),
            std::vector<std::string>{"Conductor::OnConversionOfRecordedFileFailed() - Take 5 could not be kept"});
  EXPECT_EQ(PageTypes(c, BTGERR), std::vector<std::string>{"error"});
  c->OnAllFilesEnded(true);
  EXPECT_EQ(PageMessages(c, BTISFE).size(), 1u);
  EXPECT_TRUE(PageMessages(c, BTISST).empty());
  c->OnAllFilesEnded(false);
  EXPECT_EQ(PageMessages(c, BTISFE).size(), 2u);
  EXPECT_EQ(PageMessages(c, BTISST).size(), 1u);

  // An upload report nobody asked for; a download report outside a batch.
  c->OnFtpFileUploaded("/m/take_9.opus", "never.opus");
  EXPECT_EQ(PageMessages(c, BTGERR).back(), "Conductor::OnFtpFileUploaded() - Could not find reference to take.");
  EXPECT_TRUE(PageMessages(c, BTISUD).empty());
  c->OnFtpFileDownloaded("songs/x.opus", music() + "/x.opus");
  EXPECT_TRUE(PageMessages(c, BTISWD).empty());

  // An empty batch is a batch: it never reports BTISRD, and the next one
  // of the session is refused.
  c->OnAddBackingTracks(0, {});
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(PageMessages(c, BTISRD).empty());
  c->OnAddBackingTracks(0, Batch({"s/a.opus"}));
  EXPECT_EQ(PageMessages(c, BTGERR).back(), "Conductor::OnAddBackingTracks() - Tried to add more backing tracks");
  EXPECT_EQ(PageTypes(c, BTGERR).back(), "warning");

  // Playing without tracks, stopping without a recording, the volume of an
  // unknown input and removing one.
  c->OnPlayTracks();
  c->OnStopTracks();
  EXPECT_EQ(PageMessages(c, BTISST).size(), 2u);
  const size_t before = c.page.size();
  c->OnSetTrackVolume(4242, 0.5f);
  c->OnTrackRemovedFromMix(4242);
  c.Drain();
  EXPECT_EQ(c.page.size(), before);
  EXPECT_TRUE(log_.Contains("Conductor::OnSetTrackVolume() - Level not set"));
}

}  // namespace
}  // namespace quvo::app
