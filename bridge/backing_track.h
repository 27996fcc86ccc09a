#pragma once
// One backing track announced by the web page (JSON code BTEXIN). The bridge
// creates it; the session controller owns it afterwards and fills localPath
// and inputId.
#include <map>
#include <memory>
#include <string>

namespace quvo::bridge {

struct BackingTrack {
  // Path of the track on the FTP server: the page's "track_clientUrl" without
  // its first character. Also the key of the map it travels in.
  std::string clientUrl;
  std::string localPath;
  int gain = 0;  // percent
  int trackId = 0;
  int inputId = 0;
};

// Client URL -> track.
using BackingTrackMap = std::map<std::string, std::shared_ptr<BackingTrack>>;

}  // namespace quvo::bridge
