#pragma once
// Events of the signalling client, called on the client's thread.
#include <string>

namespace quvo::signalling {

class PeerConnectionClientObserver {
 public:
  virtual void OnSignedInToSignallingServer() = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnSignallingServerConnectionFailure() = 0;
  // The peer sent BYE.
  virtual void OnPeerDisconnected(int peerId) = 0;
  virtual void OnMessageFromPeer(int peerId, const std::string& message) = 0;
  // A request on the control connection ended: 0 normally, else an errno value.
  virtual void OnMessageSent(int error) = 0;
  virtual void OnStoppedPolling(std::string stateName) = 0;
  virtual ~PeerConnectionClientObserver() = default;
};

}  // namespace quvo::signalling
