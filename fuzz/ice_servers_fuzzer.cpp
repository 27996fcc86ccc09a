// The ICE server list of a new peer connection, as the page's login fills it:
// one server a line, its URI, user name and password separated by tabs.
#include <string>

#include "fuzz/fuzz_support.h"
#include "session/ice_servers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  webrtc::PeerConnectionInterface::IceServers servers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    webrtc::PeerConnectionInterface::IceServer server;
    const size_t tab1 = line.find('\t');
    server.uri = line.substr(0, tab1);
    if (tab1 != std::string::npos) {
      const size_t tab2 = line.find('\t', tab1 + 1);
      server.username = line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
      if (tab2 != std::string::npos) server.password = line.substr(tab2 + 1);
    }
    servers.push_back(server);
    start = end + 1;
  }
  webrtc::StunConfigurations stun;
  webrtc::TurnConfigurations turn;
  webrtc::ParseIceServers(servers, &stun, &turn);
  return 0;
}
