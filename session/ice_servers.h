#pragma once
// The ICE server list of a new peer connection turned into STUN and TURN
// entries. Skipped entries leave a warning in the log file.
#include <vector>

#include "kit/port_allocator.h"
#include "session/peer_connection_interface.h"

namespace webrtc {

using StunConfigurations = std::vector<PortAllocatorFactoryInterface::StunConfiguration>;
using TurnConfigurations = std::vector<PortAllocatorFactoryInterface::TurnConfiguration>;

// False only when an entry carries a configuration the connection cannot use;
// a list whose entries are all skipped still parses.
bool ParseIceServers(const PeerConnectionInterface::IceServers& configuration, StunConfigurations* stunConfig,
                     TurnConfigurations* turnConfig);

}  // namespace webrtc
