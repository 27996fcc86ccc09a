#pragma once
// Makes the offers and answers of one peer connection and reports each
// request's outcome to its observer, posted to the signalling thread. Holds
// the connection's DTLS identity: generated here when no identity service is
// given, else requested from the service; requests made before the identity
// is ready wait for it.
//
// Threads: everything on the signalling thread.
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "kit/dtls_identity.h"
#include "kit/message.h"
#include "session/peer_connection_interface.h"

namespace webrtc {

class WebRtcSession;

class WebRtcSessionDescriptionFactory : public talk_base::MessageHandler {
 public:
  // onIdentity is called (once) when the identity becomes ready.
  WebRtcSessionDescriptionFactory(talk_base::Thread* signalingThread, WebRtcSession* session,
                                  DTLSIdentityServiceInterface* identityService,
                                  std::function<void()> onIdentity);
  ~WebRtcSessionDescriptionFactory() override;

  void CreateOffer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints);
  void CreateAnswer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints);

  std::shared_ptr<const talk_base::SSLIdentity> identity() const { return identity_; }

  void OnMessage(talk_base::Message* msg) override;
  // From the identity service's observer.
  void OnIdentityReady(std::unique_ptr<talk_base::SSLIdentity> identity);
  void OnIdentityRequestFailed(int error);

 private:
  enum class Kind { kOffer, kAnswer };
  struct Request {
    Kind kind;
    talk_base::scoped_refptr<CreateSessionDescriptionObserver> observer;
    bool constraintsValid;
  };
  enum class IdentityState { kNone, kWaiting, kReady, kFailed };

  void Generate();
  void Run(const Request& request);
  void PostFailure(CreateSessionDescriptionObserver* observer, Kind kind, const std::string& error);
  void PostSuccess(CreateSessionDescriptionObserver* observer, SessionDescriptionInterface* description);
  void Fail(CreateSessionDescriptionObserver* observer, Kind kind, const std::string& reason);

  talk_base::Thread* signaling_thread_;
  WebRtcSession* session_;
  std::shared_ptr<const talk_base::SSLIdentity> identity_;
  IdentityState identityState_ = IdentityState::kNone;
  std::deque<Request> waiting_;
  std::function<void()> onIdentity_;
  talk_base::scoped_refptr<DTLSIdentityRequestObserver> requestObserver_;
};

// Constraints that carry a value other than "true"/"false" for a key the
// offer/answer reads are invalid.
bool ValidOfferAnswerConstraints(const MediaConstraintsInterface* constraints);

}  // namespace webrtc
