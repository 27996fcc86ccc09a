// The session controller with the real voice engine on the tests' sound
// driver (in this process): the device's reports to the page, resets the
// page asks for (delayed and joined, on a manual clock), and the volumes the
// page sets for a peer. A client process without any working sound card
// tells its page so, and opens the card once a sound server is there; one
// whose sound server goes away in a session tells its page too.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>

#include "audio_device/audio_device_generic.h"
#include "audio_engine/voe_base.h"
#include "audio_engine/voe_volume_control.h"
#include "kit/fake_clock.h"
#include "session/webrtc_voe.h"
#include "session/webrtc_voice_engine.h"
#include "tests/app/client_copy.h"
#include "tests/app/conductor_fixture.h"
#include "tests/app/page_driver.h"
#include "tests/audio_device/audio_test_helpers.h"
#include "tests/audio_device/jack_server.h"
#include "tests/audio_device/pulse_server.h"
#include "tests/signalling/test_signalling_server.h"

#include <webrtc/common.h>

namespace quvo::app {
namespace {

using namespace std::chrono_literals;
using bm::test::ConductorFixture;

class ConductorSoundCardTest : public bm::test::ConductorFixture {
 protected:
  void SetUp() override {
    ConductorFixture::SetUp();
    cricket::RegisterWebRtcVoiceEngine();
  }

  // A controller on the shared voice engine, in a session whose sound card
  // has reported that it is up.
  bm::test::ControllerUnderTest& StartedController() {
    auto& c = MakeController();
    c->SetVoeWrapper(cricket::GetSharedVoeWrapper());
    EXPECT_EQ(c->OnStartSession(0), 0);
    EXPECT_TRUE(Pump([&] { return c.PageHas("\"code\":\"ADINIS\""); })) << "no device report";
    return c;
  }

  bm::test::TestDriverConfig driver_;
  bm::test::ScopedDriverRegistry registry_{bm::test::TestDrivers({driver_})};
};

TEST_F(ConductorSoundCardTest, DeviceReportsTable) {
  auto& c = StartedController();
  // The session start: lists, then the report with its console text.
  EXPECT_TRUE(c.PageHas("SCDVRS:"));
  EXPECT_TRUE(c.PageHas("SCDCHN:"));
  EXPECT_TRUE(c.PageHas("CONLOG:Audio device was correctly initialized."));

  struct Row {
    const char* name;
    std::function<void(Conductor&)> report;
    std::string logged;         // severity|text in the log file
    std::string page;           // what the page gets ("" : nothing)
    bool listsAgain;            // driver and channel lists follow
  } rows[] = {
      {"initialised", [](Conductor& x) { x.OnAudioDeviceInitialized(); }, "Conductor::OnAudioDeviceInitialized()",
       "{\"code\":\"ADINIS\",\"message\":\"Conductor::OnAudioDeviceInitialized()\",\"type\":\"info\"}", true},
      {"initialised after a reset was asked for",
       [](Conductor& x) {
         x.OnResetAudioDevice();
         x.OnAudioDeviceInitialized();
       },
       "Conductor::OnAudioDeviceInitialized() - Device is reset",
       "{\"code\":\"AISRST\",\"message\":\"Conductor::OnAudioDeviceInitialized() - Device is reset\",\"type\":\"info\"}",
       true},
      {"no driver left", [](Conductor& x) { x.OnAudioDeviceInitializeFailed(-1); },
       "Conductor::OnAudioDeviceInitializeFailed() - No working drivers/devices are available",
       "{\"code\":\"ADINIF\",\"message\":\"Conductor::OnAudioDeviceInitializeFailed() - No working "
       "drivers/devices are available\",\"type\":\"error\"}",
       false},
      {"one driver failed", [](Conductor& x) { x.OnAudioDeviceInitializeFailed(1); }, "", "", false},
      {"selected channels not connected", [](Conductor& x) { x.OnSelectedChannelsNotConnected(); },
       "Conductor::OnSelectedChannelsNotConnected()",
       "{\"code\":\"SCHNCN\",\"message\":\"Conductor::OnSelectedChannelsNotConnected()\",\"type\":\"warning\"}", false},
      {"no channels connected", [](Conductor& x) { x.OnNoChannelsConnected(3); }, "Conductor::OnNoChannelsConnected()",
       "{\"code\":\"SOCNCN\",\"message\":\"Conductor::OnNoChannelsConnected()\",\"type\":\"warning\"}", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    c.Drain();
    c.page.clear();
    size_t before = row.logged.empty() ? 0 : log_.CountExact(row.logged);
    row.report(*c.conductor);
    c.Drain();
    if (!row.logged.empty()) {
      EXPECT_EQ(log_.CountExact(row.logged), before + 1);
    }
    std::vector<std::string> fromLog;
    for (const auto& m : c.page)
      if (m.rfind("{", 0) == 0 && m.find("\"code\":\"FILLOG\"") == std::string::npos) fromLog.push_back(m);
    if (row.page.empty()) {
      EXPECT_TRUE(fromLog.empty()) << fromLog.front();
    } else {
      EXPECT_EQ(c.PageCount(row.page), 1u);
    }
    // The console text belongs to a plain initialisation only.
    EXPECT_EQ(c.PageCount("CONLOG:Audio device was correctly initialized."),
              std::string(row.name) == "initialised" ? 1u : 0u);
    EXPECT_EQ(c.PageHas("SCDVRS:"), row.listsAgain);
    EXPECT_EQ(c.PageHas("SCDCHN:"), row.listsAgain);
  }
  c->OnLeaveSession();  // the reset asked for in the table goes with the session
}

TEST_F(ConductorSoundCardTest, ResetsAskedForWhileOneWaitsBecomeOne) {
  talk_base::ScopedFakeClock clock;
  auto& c = StartedController();
  auto resets = [&] { return log_.Count("AudioDeviceWindowsAsio::Reset()"); };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) c->OnResetAudioDevice();
    EXPECT_EQ(log_.Count("Conductor::OnResetAudioDevice() - A reset is already pending"), 2u * round);
    clock.AdvanceTime(Conductor::kAudioDeviceResetDelayMs - 1);
    PumpFor(100ms);
    EXPECT_EQ(resets(), static_cast<size_t>(round - 1));
    clock.AdvanceTime(1);
    ASSERT_TRUE(Pump([&] { return log_.Count("Device is reset") == static_cast<size_t>(round); }));
    PumpFor(100ms);
    EXPECT_EQ(resets(), static_cast<size_t>(round));
    EXPECT_EQ(log_.Count("Device is reset"), static_cast<size_t>(round));
  }
  // Reported as a reset, without the console text of a plain start.
  EXPECT_EQ(c.PageCount("CONLOG:Audio device was correctly initialized."), 1u);
  EXPECT_EQ(c.PageCount("\"code\":\"AISRST\""), 2u);

  // Signing out of the signalling server (a send it refused) leaves the
  // sound card's reset waiting.
  Login(c, 1);
  ASSERT_TRUE(Pump([&] { return SignedIn(c); }));
  c->OnResetAudioDevice();
  c->DisconnectFromSignallingServer();
  clock.AdvanceTime(Conductor::kAudioDeviceResetDelayMs);
  ASSERT_TRUE(Pump([&] { return log_.Count("Device is reset") == 3u; }));
  EXPECT_EQ(resets(), 3u);

  // Leaving drops a reset that still waits.
  c->OnResetAudioDevice();
  c->OnLeaveSession();
  clock.AdvanceTime(Conductor::kAudioDeviceResetDelayMs);
  PumpFor(100ms);
  EXPECT_EQ(resets(), 3u);
}

TEST_F(ConductorSoundCardTest, PeerVolumeTable) {
  auto& c = StartedController();
  cricket::VoeWrapper* voe = cricket::GetSharedVoeWrapper();
  webrtc::Config config;
  const int channel = voe->base()->CreateChannel(config);
  ASSERT_GE(channel, 0);
  // The peer's channel is made: it starts at 50 of 99.
  c->OnChannelManagerChannelCreated(channel, 4);
  float scaling = -1;
  ASSERT_EQ(voe->volume()->GetChannelOutputVolumeScaling(channel, scaling), 0);
  EXPECT_FLOAT_EQ(scaling, 50.0f / 99.0f);

  struct Row {
    const char* text;
    float expected;
  } rows[] = {
      {"0", 0.0f},            {"50", 50.0f / 99.0f}, {"99", 1.0f},
      {"-5", 0.0f},           // below the range: clamped
      {"500", 1.0f},          // above: clamped
      {"x", 1.0f},            // no number: refused, the volume stays
      {"", 1.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    c.bridge->ReadQuvoMessage(std::string("VOLCHU:") + row.text + ",4");
    ASSERT_EQ(voe->volume()->GetChannelOutputVolumeScaling(channel, scaling), 0);
    EXPECT_FLOAT_EQ(scaling, row.expected);
  }
  // A peer without a channel is left alone.
  c.bridge->ReadQuvoMessage("VOLCHU:10,5");
  EXPECT_FLOAT_EQ((voe->volume()->GetChannelOutputVolumeScaling(channel, scaling), scaling), 1.0f);
  voe->base()->DeleteChannel(channel);
}

bm::test::TestDriverConfig Card(const char* name, std::vector<std::string> inputs) {
  bm::test::TestDriverConfig config;
  config.name = name;
  config.inputNames = std::move(inputs);
  return config;
}

class ConductorTwoDriversTest : public ConductorSoundCardTest {
 protected:
  bm::test::ScopedDriverRegistry twoDrivers_{
      bm::test::TestDrivers({Card("First Card", {"In 1", "In 2"}), Card("Second Card", {"Mic", "Line", "Guitar"})})};
};

TEST_F(ConductorTwoDriversTest, DriverChannelAndControlPanelCommands) {
  auto& c = StartedController();
  EXPECT_TRUE(c.PageHas("SCDVRS:{\"0\":\"First Card\",\"1\":\"Second Card\",\"selected\":\"0\"}"));
  const size_t resets = log_.Count("AudioDeviceWindowsAsio::Reset()");

  // The driver already in use: nothing but the record.
  c.bridge->ReadQuvoMessage("SETDVR:0");
  EXPECT_TRUE(log_.Contains("Conductor::OnDriverSelected() - Driver with ID 0 was already selected"));
  EXPECT_EQ(log_.Count("AudioDeviceWindowsAsio::Reset()"), resets);

  // Another driver: chosen and reset at once, reported as a fresh start with
  // new lists.
  c.page.clear();
  c.bridge->ReadQuvoMessage("SETDVR:1");
  ASSERT_TRUE(Pump([&] { return c.PageHas("\"code\":\"ADINIS\""); }));
  EXPECT_EQ(log_.Count("AudioDeviceWindowsAsio::Reset()"), resets + 1);
  EXPECT_TRUE(c.PageHas("CONLOG:Audio device was correctly initialized."));
  EXPECT_FALSE(c.PageHas("AISRST"));
  EXPECT_TRUE(c.PageHas("SCDVRS:{\"0\":\"First Card\",\"1\":\"Second Card\",\"selected\":\"1\"}"));
  EXPECT_TRUE(c.PageHas("\"2\":\"Guitar\""));

  // Channels and the control panel reach the new driver.
  c.bridge->ReadQuvoMessage("SETCHN:2,0,1,0");
  EXPECT_TRUE(log_.Contains("Conductor::OnSoundcardChannelsSelected()"));
  c.bridge->ReadQuvoMessage("CPANEL");
  EXPECT_TRUE(log_.Contains("Conductor::OnShowDriverControlPanel()"));
  bm::test::TestDriver* driver = bm::test::TestDriverInstance(bm::test::TestClassId(2));
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->controlPanelCalls(), 1);
  c->OnLeaveSession();
}

TEST_F(ConductorFixture, WithoutAVoiceEngineTheSoundCardCommandsOnlyLog) {
  auto& c = MakeController();
  c.bridge->ReadQuvoMessage("SETDVR:1");
  c.bridge->ReadQuvoMessage("SETCHN:0,1,0,1");
  c.bridge->ReadQuvoMessage("CPANEL");
  c.bridge->ReadQuvoMessage("VOLCHU:20,3");
  c.bridge->ReadQuvoMessage("VOLCHL:20");
  c->OnResetAudioDevice();
  EXPECT_EQ(log_.CountExact("Conductor::OnDriverSelected() - voeWrapper_ is NULL"), 1u);
  EXPECT_EQ(log_.CountExact("Conductor::OnSoundcardChannelsSelected() - voeWrapper_ or voeWrapper_->base() is NULL"), 1u);
  EXPECT_EQ(log_.CountExact("Conductor::OnShowDriverControlPanel() - voeWrapper_ or voeWrapper_->base() is NULL"), 1u);
  int first = 0, second = 0;
  c->GetInputLevels(first, second);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);
}

// The shipped JACK driver with no JACK server, and no PulseAudio server: the
// page hears at its login that no sound card works. Once a PulseAudio
// server is there, a new login opens it, and so do a reset and a driver
// switch after another failed login. The server's source is its sine source, which hands over its
// audio in blocks of about two seconds: the page's input level shows it, and
// leaving stops the capture at once.
TEST(SoundCardProcessTest, WithoutASoundServerThePageHearsItAndALoginResetOrDriverSwitchOpensTheServerLater) {
  using bm::test::PageDriver;
  bm::test::TestSignallingServer signalling;
  ASSERT_TRUE(signalling.Start());
  bm::test::TempDir pulseDir;
  bm::test::ClientCopyOptions options = bm::test::LoopbackSessionOptions();
  options.drivers = {{"JACK", "{b3a5e7c1-4d2f-4a8b-9c61-0f2e8d7a5b34}", BM_JACK_DRIVER_PATH}};
  options.environment.push_back("JACK_DEFAULT_SERVER=bmnone-" + std::to_string(::getpid()));
  options.environment.push_back("PULSE_RUNTIME_PATH=" + pulseDir.path());
  options.environment.push_back("PULSE_SERVER=unix:" + pulseDir.path() + "/native");
  options.environment.push_back("PULSE_SOURCE=bmtest_tone");
  bm::test::ClientCopy client("nocard", options);
  ASSERT_TRUE(client.Start()) << client.Output();
  bm::test::PulseServer pulse(pulseDir.path(), {"module-sine-source source_name=bmtest_tone rate=48000 frequency=440"});
  const auto failure = "Conductor::OnAudioDeviceInitializeFailed() - No working drivers/devices are available";

  int userId = 1;
  size_t leaves = 0;
  auto leave = [&](PageDriver& page) {
    page.Close();
    ++leaves;
    return bm::test::WaitFor([&] {
      std::string log = client.Log();
      size_t count = 0;
      for (size_t at = log.find("Conductor::OnLeaveSession()"); at != std::string::npos;
           at = log.find("Conductor::OnLeaveSession()", at + 1))
        ++count;
      return count == leaves;
    }, 10s);
  };
  auto login = [&](PageDriver& page) {
    ASSERT_TRUE(page.Connect(client.bridgePort()));
    ASSERT_TRUE(page.Login({"127.0.0.1", signalling.port(), "nocard", userId++}));
  };
  {
    SCOPED_TRACE("no sound server");
    PageDriver page;
    login(page);
    auto error = page.WaitForCode("ADINIF", 1, 10s);
    ASSERT_TRUE(error) << client.Log();
    EXPECT_EQ(error->type, "error");
    EXPECT_EQ(error->message, failure);
    EXPECT_TRUE(page.WaitForText("SCDVRS:"));
    // One report of the one failure, and no start.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(page.JsonWithCode("ADINIF").size(), 1u);
    EXPECT_TRUE(page.JsonWithCode("ADINIS").empty());
    ASSERT_TRUE(leave(page));
  }
  ASSERT_TRUE(pulse.Start()) << pulse.log();
  {
    SCOPED_TRACE("a new login");
    PageDriver page;
    login(page);
    ASSERT_TRUE(page.WaitForCode("ADINIS", 1, 10s)) << client.Log();
    EXPECT_TRUE(page.WaitForText("CONLOG:Audio device was correctly initialized."));
    EXPECT_TRUE(page.JsonWithCode("ADINIF").empty());
    EXPECT_TRUE(bm::test::WaitFor([&] { return page.InputLevelCount() > 0 && page.LastInputLevels() != "0,0"; }, 10s))
        << page.LastInputLevels();
    ASSERT_TRUE(leave(page));
    EXPECT_FALSE(client.LogHas("Failed to close down"));
  }
  // In a session that found no sound card, the page's reset or a switch to
  // the other entry of its driver list tries again.
  struct Retry {
    const char* name;
    std::function<bool(PageDriver&)> send;
  } retries[] = {
      {"a reset", [](PageDriver& page) { return page.SendJson("ADORST", Json::Value(Json::objectValue)); }},
      {"a driver switch", [](PageDriver& page) { return page.SendCommand("SETDVR", "1"); }},
  };
  for (const auto& retry : retries) {
    SCOPED_TRACE(retry.name);
    pulse.Stop();
    PageDriver page;
    login(page);
    ASSERT_TRUE(page.WaitForCode("ADINIF", 1, 10s)) << client.Log();
    ASSERT_TRUE(pulse.Start()) << pulse.log();
    ASSERT_TRUE(retry.send(page));
    // After the failure the page hears of a fresh start, not of a reset.
    ASSERT_TRUE(page.WaitForCode("ADINIS", 1, 10s)) << client.Log();
    EXPECT_TRUE(page.JsonWithCode("AISRST").empty());
    EXPECT_EQ(page.JsonWithCode("ADINIF").size(), 1u);
    ASSERT_TRUE(leave(page));
  }
  EXPECT_TRUE(client.TerminateCleanly()) << client.Output();
}

// A client copy whose registry holds the shipped JACK driver, for JACK's
// server of that name, and whose PulseAudio clients go to the server in
// pulseDir (with its sine source as the default source).
bm::test::ClientCopyOptions SoundServerOptions(const std::string& jackServer, const std::string& pulseDir) {
  bm::test::ClientCopyOptions options = bm::test::LoopbackSessionOptions();
  options.drivers = {{"JACK", "{b3a5e7c1-4d2f-4a8b-9c61-0f2e8d7a5b34}", BM_JACK_DRIVER_PATH}};
  options.environment.push_back("JACK_DEFAULT_SERVER=" + jackServer);
  options.environment.push_back("PULSE_RUNTIME_PATH=" + pulseDir);
  options.environment.push_back("PULSE_SERVER=unix:" + pulseDir + "/native");
  options.environment.push_back("PULSE_SOURCE=bmtest_tone");
  return options;
}

// The page's input levels, once a few more have come than count.
std::string LevelsAfter(bm::test::PageDriver& page, size_t count) {
  bm::test::WaitFor([&] { return page.InputLevelCount() >= count + 3; }, 5s);
  return page.LastInputLevels();
}

// A take asked for now is refused with an error record, and none starts.
void ExpectTheTakeRefused(bm::test::PageDriver& page) {
  ASSERT_TRUE(page.SendJson("BTDORE", Json::Value(Json::objectValue)));
  auto refused = page.WaitForCode("BTERES", 1, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, "error");
  EXPECT_EQ(refused->message, "Conductor::OnRecordTrack() - No sound card is running, the take is not recorded");
  EXPECT_TRUE(page.JsonWithCode("BTISRS").empty());
}

// A sine (JACK's example client) played into the client's first two inputs:
// the dummy backend's own capture ports are silent. False when it could not
// be connected.
bool PlayToneIntoTheClient(bm::test::ChildProcess& tone, const std::string& server) {
  if (!tone.Start({"jack_simple_client", "bmtone", server})) return false;
  for (const char* input : {"1", "2"}) {
    // Its ports exist a moment after it starts.
    const bool connected = bm::test::WaitFor(
        [&] {
          bm::test::ChildProcess connect;
          if (!connect.Start({"jack_connect", "-s", server, std::string("bmtone:output") + input,
                              std::string("brindlemoor:capture_") + input})) {
            return false;
          }
          auto status = connect.Wait(5s);
          return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        },
        5s);
    if (!connected) return false;
  }
  return true;
}

constexpr const char* kNoCard = "Conductor::OnAudioDeviceInitializeFailed() - No working drivers/devices are available";

// The PulseAudio server is killed (SIGKILL) in a session: the page gets the
// error record that no sound card works, its input levels fall to zero, and
// a take is refused. Once a server is back, the page's reset opens it, the
// levels come back and a take starts.
TEST(SoundCardProcessTest, APulseAudioServerKilledInASessionIsToldAndAResetOpensItOnceBack) {
  using bm::test::PageDriver;
  bm::test::TestSignallingServer signalling;
  ASSERT_TRUE(signalling.Start());
  bm::test::TempDir pulseDir;
  bm::test::PulseServer pulse(pulseDir.path(), {"module-sine-source source_name=bmtest_tone rate=48000 frequency=440"});
  ASSERT_TRUE(pulse.Start()) << pulse.log();
  // No JACK server of that name: the client uses PulseAudio.
  bm::test::ClientCopy client("lostpulse",
                              SoundServerOptions("bmnone-" + std::to_string(::getpid()), pulseDir.path()));
  ASSERT_TRUE(client.Start()) << client.Output();
  PageDriver page;
  ASSERT_TRUE(page.Connect(client.bridgePort()));
  ASSERT_TRUE(page.Login({"127.0.0.1", signalling.port(), "lostpulse", 1}));
  ASSERT_TRUE(page.WaitForCode("ADINIS", 1, 10s)) << client.Log();
  ASSERT_TRUE(bm::test::WaitFor([&] { return page.LastInputLevels() != "" && page.LastInputLevels() != "0,0"; }, 10s));

  ASSERT_TRUE(pulse.Kill());
  auto error = page.WaitForCode("ADINIF", 1, 10s);
  ASSERT_TRUE(error) << client.Log();
  EXPECT_EQ(error->type, "error");
  EXPECT_EQ(error->message, kNoCard);
  EXPECT_TRUE(client.WaitForLog("The sound server or device was lost", 5s));
  EXPECT_EQ(LevelsAfter(page, page.InputLevelCount()), "0,0");
  ExpectTheTakeRefused(page);
  EXPECT_EQ(page.JsonWithCode("ADINIF").size(), 1u);

  ASSERT_TRUE(pulse.Start()) << pulse.log();
  ASSERT_TRUE(page.SendJson("ADORST", Json::Value(Json::objectValue)));
  // After the failure the page hears of a fresh start, not of a reset.
  ASSERT_TRUE(page.WaitForCode("ADINIS", 2, 10s)) << client.Log();
  EXPECT_TRUE(page.JsonWithCode("AISRST").empty());
  EXPECT_TRUE(bm::test::WaitFor([&] { return page.LastInputLevels() != "0,0"; }, 10s));
  ASSERT_TRUE(page.SendJson("BTDORE", Json::Value(Json::objectValue)));
  EXPECT_TRUE(page.WaitForCode("BTISRS", 1, 10s));
  page.Close();
  EXPECT_TRUE(client.TerminateCleanly()) << client.Output();
}

// The JACK server stops in a session while a tone plays into the client's
// inputs: the page gets the error record, its levels fall to zero and a take
// is refused. Once a server is back, a new login opens it again.
TEST(SoundCardProcessTest, AJackServerThatStopsInASessionIsToldAndANewLoginOpensItOnceBack) {
  using bm::test::PageDriver;
  bm::test::TestSignallingServer signalling;
  ASSERT_TRUE(signalling.Start());
  bm::test::JackServer jackd;
  ASSERT_TRUE(jackd.Start()) << jackd.log();
  bm::test::TempDir pulseDir;  // no PulseAudio server there
  bm::test::ClientCopy client("lostjack", SoundServerOptions(jackd.name(), pulseDir.path()));
  ASSERT_TRUE(client.Start()) << client.Output();
  {
    PageDriver page;
    ASSERT_TRUE(page.Connect(client.bridgePort()));
    ASSERT_TRUE(page.Login({"127.0.0.1", signalling.port(), "lostjack", 1}));
    ASSERT_TRUE(page.WaitForCode("ADINIS", 1, 10s)) << client.Log();
    bm::test::ChildProcess tone;
    ASSERT_TRUE(PlayToneIntoTheClient(tone, jackd.name())) << jackd.log();
    ASSERT_TRUE(bm::test::WaitFor([&] { return page.LastInputLevels() != "" && page.LastInputLevels() != "0,0"; }, 10s))
        << page.LastInputLevels();

    jackd.Stop();
    auto error = page.WaitForCode("ADINIF", 1, 10s);
    ASSERT_TRUE(error) << client.Log();
    EXPECT_EQ(error->type, "error");
    EXPECT_EQ(error->message, kNoCard);
    EXPECT_EQ(LevelsAfter(page, page.InputLevelCount()), "0,0");
    ExpectTheTakeRefused(page);
    page.Close();
    ASSERT_TRUE(client.WaitForLog("Conductor::OnLeaveSession()", 10s));
  }
  ASSERT_TRUE(jackd.Start()) << jackd.log();
  PageDriver page;
  ASSERT_TRUE(page.Connect(client.bridgePort()));
  ASSERT_TRUE(page.Login({"127.0.0.1", signalling.port(), "lostjack", 2}));
  ASSERT_TRUE(page.WaitForCode("ADINIS", 1, 10s)) << client.Log();
  EXPECT_TRUE(page.JsonWithCode("ADINIF").empty());
  page.Close();
  EXPECT_TRUE(client.TerminateCleanly()) << client.Output();
}

}  // namespace
}  // namespace quvo::app
