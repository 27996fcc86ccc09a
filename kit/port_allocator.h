#pragma once
// What the ICE agent of one peer connection may gather from: STUN and TURN
// servers (from the parsed ICE server list) and, besides the machine's own
// interfaces, explicitly added local addresses (tests add 127.0.0.1, which the
// ICE library otherwise skips).
#include <string>
#include <vector>

#include "kit/ref_count.h"

namespace cricket {

struct StunServer {
  std::string address;
  int port = 3478;
  bool operator==(const StunServer&) const = default;
};

struct TurnServer {
  std::string address;
  int port = 3478;
  std::string username;
  std::string password;   // a secret: never logged
  std::string transport;  // "udp" or "tcp"
  bool secure = false;
  bool operator==(const TurnServer&) const = default;
};

struct PortAllocator {
  std::vector<StunServer> stun_servers;
  std::vector<TurnServer> turn_servers;
  std::vector<std::string> local_addresses;  // numeric; gathered in addition
  // Gather only from local_addresses, not from the machine's interfaces.
  bool only_listed_addresses = false;
};

}  // namespace cricket

namespace webrtc {

class PortAllocatorFactoryInterface : public talk_base::RefCountInterface {
 public:
  struct StunConfiguration {
    StunConfiguration(std::string address, int port) : server{std::move(address), port} {}
    cricket::StunServer server;
  };
  struct TurnConfiguration {
    TurnConfiguration(std::string address, int port, std::string username, std::string password,
                      std::string transport, bool secure)
        : server{std::move(address), port, std::move(username), std::move(password), std::move(transport), secure} {}
    cricket::TurnServer server;
  };

  virtual cricket::PortAllocator CreatePortAllocator(const std::vector<StunConfiguration>& stun,
                                                     const std::vector<TurnConfiguration>& turn) = 0;

 protected:
  ~PortAllocatorFactoryInterface() override = default;
};

// Gathers from the machine's interfaces and the given servers. Extra local
// addresses are for tests (loopback).
talk_base::scoped_refptr<PortAllocatorFactoryInterface> CreateDefaultPortAllocatorFactory(
    std::vector<std::string> extraLocalAddresses = {}, bool onlyListed = false);

}  // namespace webrtc
