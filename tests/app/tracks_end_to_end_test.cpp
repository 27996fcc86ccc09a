// A musician's session against real parts: client processes (copies of the
// program) with the tests' sound driver configured from a file (two drivers
// registered for the first client, each writing what it played to a file),
// pyftpdlib on loopback holding Ogg Opus backing tracks, the tests'
// signalling server, and a page driver per client speaking the page's
// protocol. One session carries the whole story: sound card up, a batch of
// tracks fetched and played, a take recorded over them, converted, uploaded
// and deleted, a track removed from the mix, a second batch refused, a second
// musician joining whose volume silences and restores them, and a switch to
// the other driver.
#include <gtest/gtest.h>
#include <json/json.h>
#include <opus/opusfile.h>

#include <filesystem>

#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"
#include "tests/app/tracks_test_support.h"
#include "tests/signalling/test_signalling_server.h"

namespace {

using namespace std::chrono_literals;
using bm::test::ClientCopy;
using bm::test::PageDriver;
using bm::test::PageJson;
using bm::test::ParseJsonText;
using bm::test::PlayoutProbe;
using bm::test::ToneCard;
using bm::test::TrackServer;
using bm::test::TrackSessionOptions;
namespace fs = std::filesystem;

const char kStageBox[] = "{5a0c1e2d-7b3f-4c8a-9d10-2e3f4a5b6c01}";
const char kDesk[] = "{5a0c1e2d-7b3f-4c8a-9d10-2e3f4a5b6c02}";
const char kOther[] = "{5a0c1e2d-7b3f-4c8a-9d10-2e3f4a5b6c03}";

// Tones: the three tracks, what each client's card captures.
constexpr double kBassHz = 330, kKeysHz = 550, kPadHz = 770;
constexpr double kCaptureA = 1250, kCaptureB = 1750;
// Amplitudes (of full scale 32767) that count as audible, and as silent.
constexpr double kAudible = 400, kSilent = 60;

Json::Value Batch() {
  return bm::test::TrackBatch(9, 11, {"/songs/9/bass.opus", "/songs/9/keys.opus", "/songs/9/pad.opus"});
}

TEST(TracksEndToEndTest, AMusiciansSessionWithTracksTakesAndASecondMusician) {
  bm::test::TempDir dir;
  TrackServer tracks({{"songs/9/bass.opus", kBassHz}, {"songs/9/keys.opus", kKeysHz}, {"songs/9/pad.opus", kPadHz}},
                     4.0);
  ASSERT_TRUE(tracks.ok());
  bm::test::TestSignallingServer signalling;
  ASSERT_TRUE(signalling.Start());

  const std::string a1 = dir.path() + "/stage-box.raw", a2 = dir.path() + "/desk.raw", b1 = dir.path() + "/b.raw";
  fs::create_directories(dir.path() + "/a");
  fs::create_directories(dir.path() + "/b");
  auto optionsA = TrackSessionOptions(
      bm::test::WriteDriverConfigFile(dir.path() + "/a", {{kStageBox, ToneCard("Stage Box", kCaptureA, a1)},
                                                          {kDesk, ToneCard("Desk", kCaptureA, a2)}}),
      tracks);
  optionsA.drivers = {bm::test::TestSoundDriver("Stage Box", kStageBox), bm::test::TestSoundDriver("Desk", kDesk)};
  auto optionsB = TrackSessionOptions(
      bm::test::WriteDriverConfigFile(dir.path() + "/b", {{kOther, ToneCard("Other", kCaptureB, b1)}}), tracks);
  optionsB.drivers = {bm::test::TestSoundDriver("Other", kOther)};
  ClientCopy a("ta", optionsA), b("tb", optionsB);
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_TRUE(b.Start()) << b.Output();
  PlayoutProbe stageBox(a1), desk(a2);

  // The session starts: driver and channel lists, then the device report.
  PageDriver pageA;
  ASSERT_TRUE(pageA.Connect(a.bridgePort()));
  ASSERT_TRUE(pageA.Login({"127.0.0.1", signalling.port(), "jam", 1}));
  ASSERT_TRUE(pageA.WaitForCode("ADINIS")) << a.Log();
  auto drivers = pageA.WaitForText("SCDVRS:");
  ASSERT_TRUE(drivers);
  EXPECT_NE(drivers->find("\"0\":\"Stage Box\""), std::string::npos) << *drivers;
  EXPECT_NE(drivers->find("\"1\":\"Desk\""), std::string::npos) << *drivers;
  EXPECT_NE(drivers->find("\"selected\":\"0\""), std::string::npos) << *drivers;
  EXPECT_TRUE(pageA.WaitForText("SCDCHN:"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return stageBox.frames() > 4800; })) << a.Log();

  // A batch of three tracks: three BTISWD, then BTISRD.
  ASSERT_TRUE(pageA.SendJson("BTEXIN", Batch()));
  ASSERT_TRUE(pageA.WaitForCode("BTISRD")) << a.Log();
  std::vector<std::string> order;
  std::map<int, int> inputOfTrack;
  for (const auto& m : pageA.JsonMessages()) {
    if (m.code == "BTISDW" || m.code == "BTISWD" || m.code == "BTISRD") order.push_back(m.code);
    if (m.code != "BTISWD") continue;
    const Json::Value written = ParseJsonText(m.message);
    inputOfTrack[written["trackId"].asInt()] = written["inputId"].asInt();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"BTISDW", "BTISWD", "BTISWD", "BTISWD", "BTISRD"}));
  ASSERT_EQ(inputOfTrack.size(), 3u);
  for (const char* name : {"bass.opus", "keys.opus", "pad.opus"})
    EXPECT_EQ(bm::test::ReadFile(a.musicFolder() + "/" + name), bm::test::ReadFile(tracks.root() + "/songs/9/" + name));

  // Play: the tracks' tones come out of the card.
  EXPECT_LT(stageBox.Level(kBassHz, stageBox.WaitForFreshFrames()), kSilent);
  ASSERT_TRUE(pageA.SendJson("BTDOPL", Json::Value(Json::objectValue)));
  auto length = pageA.WaitForCode("BTISPL");
  ASSERT_TRUE(length);
  EXPECT_EQ(length->message, "{\"songLength\":4}");
  for (double hz : {kBassHz, kKeysHz, kPadHz}) EXPECT_TRUE(stageBox.WaitForLevel(hz, kAudible)) << hz;
  ASSERT_TRUE(pageA.SendJson("BTDOST", Json::Value(Json::objectValue)));
  EXPECT_TRUE(pageA.WaitForCode("BTISST"));

  // Record over the tracks while the card captures a tone; stop: BTISCD,
  // and the take is an Ogg Opus file of that tone.
  ASSERT_TRUE(pageA.SendJson("BTDORE", Json::Value(Json::objectValue)));
  ASSERT_TRUE(pageA.WaitForCode("BTISRS"));
  EXPECT_TRUE(pageA.WaitForCode("BTISPL", 2));
  stageBox.WaitForFreshFrames(72000);  // 1.5 s of the card's time
  ASSERT_TRUE(pageA.SendJson("BTDOST", Json::Value(Json::objectValue)));
  EXPECT_TRUE(pageA.WaitForCode("BTISRT"));
  auto converted = pageA.WaitForCode("BTISCD");
  ASSERT_TRUE(converted) << a.Log();
  const int takeId = ParseJsonText(converted->message)["takeId"].asInt();
  const std::string take = a.musicFolder() + "/take_" + std::to_string(takeId) + ".opus";
  {
    int error = 0;
    OggOpusFile* file = op_open_file(take.c_str(), &error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_GT(op_pcm_total(file, -1), 48000);
    op_free(file);
  }
  EXPECT_NEAR(quvo::mixer::test::DominantFrequency(quvo::mixer::test::DecodeAll(take)), kCaptureA, 3);

  // Upload: stored and moved, byte-identical under its final name.
  Json::Value upload;
  upload["remoteFileName"] = "jam-9-take";
  upload["takeId"] = takeId;
  ASSERT_TRUE(pageA.SendJson("BTDOUP", upload));
  EXPECT_TRUE(pageA.WaitForCode("BTISUG"));
  auto uploaded = pageA.WaitForCode("BTISUD");
  ASSERT_TRUE(uploaded) << a.Log();
  EXPECT_EQ(ParseJsonText(uploaded->message)["takeId"].asInt(), takeId);
  EXPECT_EQ(bm::test::ReadFile(tracks.root() + "/temptracks/jam-9-take.opus"), bm::test::ReadFile(take));
  EXPECT_FALSE(fs::exists(tracks.root() + "/temptracks/temp/jam-9-take.opus"));

  // Delete the take; remove the keys from the mix: the next play has no keys.
  Json::Value del;
  del["takeId"] = takeId;
  ASSERT_TRUE(pageA.SendJson("BTDODT", del));
  auto deleted = pageA.WaitForCode("BTISDD");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(ParseJsonText(deleted->message)["takeId"].asInt(), takeId);
  EXPECT_FALSE(fs::exists(take));
  Json::Value remove;
  remove["clientInputId"] = inputOfTrack[12];
  ASSERT_TRUE(pageA.SendJson("TRCRFM", remove));
  ASSERT_TRUE(pageA.SendJson("BTDOPL", Json::Value(Json::objectValue)));
  ASSERT_TRUE(pageA.WaitForCode("BTISPL", 3));
  EXPECT_TRUE(stageBox.WaitForLevel(kBassHz, kAudible));
  EXPECT_TRUE(stageBox.WaitForLevel(kPadHz, kAudible));
  EXPECT_LT(stageBox.Level(kKeysHz, stageBox.WaitForFreshFrames()), kSilent);
  ASSERT_TRUE(pageA.SendJson("BTDOST", Json::Value(Json::objectValue)));

  // A second batch in the same session is refused, and the page hears it.
  ASSERT_TRUE(pageA.SendJson("BTEXIN", Batch()));
  auto refused = pageA.WaitForCode("BTGERR");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "Conductor::OnAddBackingTracks() - Tried to add more backing tracks");
  EXPECT_EQ(tracks.server().CountInLog("<- RETR "), 3);

  // A second musician: CONNUP names the other peer on each page; a's page
  // sets b's volume: 0 silences b in a's playout, 99 brings b back.
  PageDriver pageB;
  ASSERT_TRUE(pageB.Connect(b.bridgePort()));
  ASSERT_TRUE(pageB.Login({"127.0.0.1", signalling.port(), "jam", 2}));
  auto upA = pageA.WaitForText("CONNUP:");
  auto upB = pageB.WaitForText("CONNUP:");
  ASSERT_TRUE(upA && upB) << a.Log() << b.Log();
  EXPECT_EQ(*upA, "2");
  EXPECT_EQ(*upB, "1");
  EXPECT_TRUE(stageBox.WaitForLevel(kCaptureB, kAudible)) << a.Log();
  ASSERT_TRUE(pageA.SendCommand("VOLCHU", "0,2"));
  EXPECT_TRUE(stageBox.WaitForLevel(kCaptureB, kSilent, true));
  ASSERT_TRUE(pageA.SendCommand("VOLCHU", "99,2"));
  EXPECT_TRUE(stageBox.WaitForLevel(kCaptureB, kAudible));
  // a's own capture is not monitored (monitor volume 0), so b hears a but a
  // does not hear itself.
  EXPECT_LT(stageBox.Level(kCaptureA, stageBox.WaitForFreshFrames()), kSilent);
  EXPECT_TRUE(PlayoutProbe(b1).WaitForLevel(kCaptureA, kAudible)) << b.Log();

  // The page switches a to its other driver: reported initialised again with
  // the new selection, and the new card plays the session.
  const size_t driverLists = pageA.Texts("SCDVRS:").size();
  ASSERT_TRUE(pageA.SendCommand("SETDVR", "1"));
  ASSERT_TRUE(pageA.WaitForCode("ADINIS", 2)) << a.Log();
  // The list that follows the new report (the report comes first).
  auto switched = pageA.WaitForText("SCDVRS:", driverLists + 1);
  ASSERT_TRUE(switched);
  EXPECT_NE(switched->find("\"selected\":\"1\""), std::string::npos) << *switched;
  const size_t stageBoxFrames = stageBox.frames();
  EXPECT_TRUE(desk.WaitForLevel(kCaptureB, kAudible)) << a.Log();
  EXPECT_LT(stageBox.frames(), stageBoxFrames + 48000);

  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
  EXPECT_TRUE(b.TerminateCleanly()) << b.Output();
}

}  // namespace
