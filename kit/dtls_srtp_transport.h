#pragma once
// The media transport of one peer connection: ICE (libnice), DTLS 1.2 over
// it with the peer's certificate checked against its "a=fingerprint", and
// SRTP keyed from the DTLS-SRTP exporter (SRTP_AES128_CM_SHA1_80).
// Datagrams are told apart by their first byte (DTLS 20..63, RTP/RTCP
// 128..191); RTP and RTCP share the one component (rtcp-mux).
//
// Threads: created, configured and destroyed on the worker thread, which also
// receives packets and calls the observer. SendRtp/SendRtcp may be called
// from any thread (the sending SRTP context has its own lock).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/dtls_identity.h"
#include "kit/ice_transport.h"
#include "kit/message.h"
#include "kit/srtp_session.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_st X509;

namespace cricket {

enum class TransportState { kNew, kChecking, kConnected, kFailed, kDisconnected, kClosed };
const char* TransportStateName(TransportState state);

class DtlsSrtpTransportObserver {
 public:
  virtual void OnTransportCandidate(const Candidate& candidate) = 0;
  virtual void OnTransportGatheringDone() = 0;
  virtual void OnTransportStateChange(TransportState state) = 0;
  // Decrypted packets.
  virtual void OnRtpPacket(const uint8_t* data, size_t length) = 0;
  virtual void OnRtcpPacket(const uint8_t*, size_t) {}

 protected:
  virtual ~DtlsSrtpTransportObserver() = default;
};

class DtlsSrtpTransport : public IceTransportObserver, public talk_base::MessageHandler {
 public:
  DtlsSrtpTransport(talk_base::Thread* worker, PortAllocator allocator,
                    std::shared_ptr<const talk_base::SSLIdentity> identity, DtlsSrtpTransportObserver* observer);
  ~DtlsSrtpTransport() override;

  bool ok() const { return ice_ && ice_->ok() && ctx_ != nullptr; }
  const std::string& local_ufrag() const { return ice_->local_ufrag(); }
  const std::string& local_pwd() const { return ice_->local_pwd(); }

  bool StartGathering() { return ice_->StartGathering(); }
  // The peer's ICE credentials and certificate digest, our DTLS role and our
  // ICE role. Once only: later calls with other values are refused.
  bool SetRemoteParameters(const std::string& ufrag, const std::string& pwd, const std::string& fingerprintAlgorithm,
                           const std::string& fingerprint, bool dtlsClient, bool iceControlling);
  bool AddRemoteCandidate(const Candidate& candidate) { return ice_->AddRemoteCandidate(candidate); }
  void SetRemoteGatheringDone() { ice_->SetRemoteGatheringDone(); }

  // Encrypts and sends one RTP (or RTCP) packet; false before the keys exist.
  // Any thread.
  bool SendRtp(const uint8_t* data, size_t length);
  bool SendRtcp(const uint8_t* data, size_t length);

  TransportState state() const { return state_.load(); }
  bool dtls_done() const { return srtpReady_.load(); }

  // IceTransportObserver (worker thread).
  void OnIceCandidate(const Candidate& candidate) override;
  void OnIceGatheringDone() override;
  void OnIceStateChange(IceTransportState state) override;
  void OnIcePacket(const uint8_t* data, size_t length) override;

  // MessageHandler: DTLS retransmission timer and handshake deadline.
  void OnMessage(talk_base::Message* msg) override;

  // The BIO's write side: one DTLS record flight -> one datagram.
  int WriteDatagram(const uint8_t* data, size_t length);
  // Certificate check of the verify callback.
  bool CheckPeerCertificate(X509* certificate);

 private:
  void ContinueHandshake();
  void ArmTimer();
  void OnHandshakeDone();
  void Fail(const std::string& why);
  void UpdateState();
  void HandleDtls(const uint8_t* data, size_t length);
  void HandleSrtp(const uint8_t* data, size_t length);
  bool Send(const uint8_t* data, size_t length, bool rtcp);

  talk_base::Thread* worker_;
  std::shared_ptr<const talk_base::SSLIdentity> identity_;
  DtlsSrtpTransportObserver* observer_;
  std::unique_ptr<IceTransport> ice_;

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* readBio_ = nullptr;  // owned by ssl_ once attached
  bool remoteSet_ = false;
  bool dtlsClient_ = false;
  bool handshakeStarted_ = false;
  std::atomic<bool> dtlsFailed_{false};
  std::string remoteUfrag_;
  std::string remoteFingerprintAlgorithm_;
  std::string remoteFingerprint_;
  IceTransportState iceState_ = IceTransportState::kNew;
  std::atomic<TransportState> state_{TransportState::kNew};

  std::atomic<bool> srtpReady_{false};
  SrtpSession recvSession_;  // worker thread only
  std::mutex sendMutex_;     // guards sendSession_ and sendBuffer_
  SrtpSession sendSession_;
  std::vector<uint8_t> sendBuffer_;
  std::vector<uint8_t> recvBuffer_;
};

}  // namespace cricket
