#pragma once
// What the end-to-end tests of a musician's session need besides a client
// and its page: an FTP server on loopback holding Ogg Opus backing tracks of
// known tones (with the upload folders), the tests' sound driver configured
// for a client process, and a look at what a driver played.
#include <json/value.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/client_copy.h"
#include "tests/audio_device/test_driver/test_driver.h"
#include "tests/audio_engine/audio_test_util.h"
#include "tests/support/test_support.h"
#include "tests/transfer/ftp_test_servers.h"

namespace bm::test {

struct ServedTrack {
  std::string clientUrl;  // path on the server, as the page names it (without the page's leading '/')
  double hz;              // the tone it holds
};

// pyftpdlib with one account, the tracks (each a tone of `seconds` at a
// quarter of full scale, both channels) and the folders uploads go to.
class TrackServer {
 public:
  static constexpr const char* kUser = "musician";
  static constexpr const char* kPassword = "backing-tracks-pw";

  // uploadBytesPerSecond > 0: a throttled server (see PyFtpServer).
  TrackServer(const std::vector<ServedTrack>& tracks, double seconds, int uploadBytesPerSecond = 0)
      : server_(kUser, kPassword, uploadBytesPerSecond) {
    namespace fs = std::filesystem;
    fs::create_directories(server_.root() + "/temptracks/temp");
    for (const auto& t : tracks) {
      const fs::path path = fs::path(server_.root()) / t.clientUrl;
      fs::create_directories(path.parent_path());
      ok_ = ok_ && quvo::mixer::test::MakeOpusTone(path.parent_path().string(), path.filename().string(), t.hz,
                                                   static_cast<int>(seconds * 48000), 8192);
      fs::remove(path.string() + ".pcm");
    }
  }
  bool ok() const { return ok_ && server_.started(); }
  PyFtpServer& server() { return server_; }
  std::string root() const { return server_.root(); }
  // The settings a client needs to reach it.
  std::map<std::string, std::string> ClientSettings() const {
    return {{"ftp.host", server_.address()},
            {"ftp.user", kUser},
            {"ftp.password", kPassword},
            {"ftp.connect_timeout_ms", "2000"},
            {"ftp.reply_timeout_ms", "5000"}};
  }

 private:
  PyFtpServer server_;
  bool ok_ = true;
};

// Writes the driver configuration file of a client process; the copy gets
// kTestDriverConfigEnv naming it.
inline std::string WriteDriverConfigFile(const std::string& folder,
                                         const std::vector<std::pair<std::string, TestDriverConfig>>& drivers) {
  const std::string path = folder + "/test-drivers.conf";
  WriteFile(path, FormatTestDriverConfigs(drivers));
  return path;
}

// A song's backing tracks as the page announces them (BTEXIN): track ids
// count up from firstTrackId, every gain 100.
inline Json::Value TrackBatch(int songId, int firstTrackId, const std::vector<std::string>& clientUrls) {
  Json::Value message;
  message["songId"] = songId;
  int id = firstTrackId;
  for (const auto& url : clientUrls) {
    Json::Value track;
    track["track_clientUrl"] = url;
    track["track_id"] = id++;
    track["track_gain"] = 100;
    message["tracks"].append(track);
  }
  return message;
}

// A card of the tests' driver capturing one tone on input 1 (input 2
// silent, so a take holds that tone alone) and writing what it plays to
// playoutFile.
inline TestDriverConfig ToneCard(const std::string& name, double captureHz, const std::string& playoutFile) {
  TestDriverConfig c;
  c.name = name;
  c.inputToneHz = {captureHz};
  c.playoutFile = playoutFile;
  return c;
}

// A copy taking part in a session on loopback with the FTP server of tracks
// and the drivers configured in driverConfig (see WriteDriverConfigFile).
inline ClientCopyOptions TrackSessionOptions(const std::string& driverConfig, const TrackServer& tracks) {
  ClientCopyOptions options = LoopbackSessionOptions();
  for (const auto& [key, value] : tracks.ClientSettings()) options.settings[key] = value;
  options.environment.push_back(kTestDriverConfigEnv + ("=" + driverConfig));
  return options;
}

// A running driver's playout file (stereo outputs, 48000 Hz).
class PlayoutProbe {
 public:
  explicit PlayoutProbe(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  size_t frames() const { return PlayoutFileFrames(path_); }
  // Amplitude of hz (left channel) in the frames [from, from + count).
  double Level(double hz, size_t from, size_t count = 9600) const {
    auto s = ReadPlayoutFile(path_, 2, from);
    s.resize(std::min(s.size(), 2 * count));
    return quvo::mixer::test::ToneAmplitude(s, hz, 0);
  }
  // Waits until `count` new frames were played after now; their first frame.
  size_t WaitForFreshFrames(size_t count = 9600, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const size_t from = frames();
    WaitFor([&] { return frames() >= from + count; }, timeout);
    return from;
  }
  // Waits until the next `count` frames played hold hz above `above` (or,
  // with below = true, under it); false on timeout.
  bool WaitForLevel(double hz, double threshold, bool below = false, size_t count = 9600,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    return WaitFor(
        [&] {
          const double level = Level(hz, WaitForFreshFrames(count), count);
          return below ? level < threshold : level > threshold;
        },
        timeout);
  }

 private:
  std::string path_;
};

}  // namespace bm::test
