#pragma once
// One ICE transport (one stream, one component: BUNDLE and rtcp-mux) on
// libnice, full ICE with trickle. UDP only; UPnP off.
//
// Threads: created, used and destroyed on one kit thread (the worker); the
// agent runs in that thread's GLib context, so every observer call comes on
// it. Send may be called from any thread (the agent locks itself).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/port_allocator.h"
#include "kit/sdp.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GCancellable GCancellable;

namespace talk_base {
class Thread;
}

namespace cricket {

enum class IceTransportState { kNew, kChecking, kConnected, kFailed, kDisconnected, kClosed };
const char* IceTransportStateName(IceTransportState state);

class IceTransportObserver {
 public:
  virtual void OnIceCandidate(const Candidate& candidate) = 0;
  virtual void OnIceGatheringDone() = 0;
  virtual void OnIceStateChange(IceTransportState state) = 0;
  // One datagram that is not STUN.
  virtual void OnIcePacket(const uint8_t* data, size_t length) = 0;

 protected:
  virtual ~IceTransportObserver() = default;
};

class IceTransport {
 public:
  // thread: the kit thread whose context runs the agent (the caller's).
  IceTransport(talk_base::Thread* thread, PortAllocator allocator, IceTransportObserver* observer);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  bool ok() const { return agent_ != nullptr; }
  void SetControlling(bool controlling);
  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }

  // Starts gathering; candidates arrive through OnIceCandidate.
  bool StartGathering();
  bool SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // False for candidates the transport cannot use (TCP, another component).
  bool AddRemoteCandidate(const Candidate& candidate);
  // The peer will send no more candidates: checks may now fail for good.
  void SetRemoteGatheringDone();
  // Bytes sent, or -1. Any thread.
  int Send(const uint8_t* data, size_t length);
  IceTransportState state() const { return state_; }
  // Once the media flows: datagrams on the selected pair are taken in one
  // pass per playout period instead of one wake-up each (see
  // kit/batched_receive.h), while the transport is connected.
  void SetBatchedReceive(bool on);

 private:
  static void OnCandidateThunk(NiceAgent*, void* candidate, void* self);
  static void OnGatheringDoneThunk(NiceAgent*, unsigned stream, void* self);
  static void OnStateThunk(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void OnRecvThunk(NiceAgent*, unsigned stream, unsigned component, unsigned length, char* data,
                          void* self);
  static void OnSelectedPairThunk(NiceAgent*, unsigned stream, unsigned component, void*, void*, void* self);
  void ResolveAndConfigureServers();
  void SetState(IceTransportState state);
  void UpdateBatchedSocket();

  talk_base::Thread* thread_;
  PortAllocator allocator_;
  IceTransportObserver* observer_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_;
  std::string pwd_;
  IceTransportState state_ = IceTransportState::kNew;
  bool remoteCredentialsSet_ = false;
  bool gathering_ = false;
  bool stunSet_ = false;  // libnice takes one STUN server: the first usable one
  // Cancels name look-ups of STUN/TURN hosts still running at destruction.
  GCancellable* cancellable_ = nullptr;
  bool batchReceive_ = false;
  int batchedFd_ = -1;  // the selected pair's socket while batched
};

}  // namespace cricket
