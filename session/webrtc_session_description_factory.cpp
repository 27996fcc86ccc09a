/*
 * Produces offers and answers for a WebRtcSession, but only once a DTLS identity is settled;
 * results always reach the caller's observer later, through a message posted to the signalling
 * thread. The identity comes either from an external identity service through
 * IdentityRequestObserver, or is generated inside the constructor. While the identity state is
 * kWaiting, requests queue in waiting_. OnIdentityReady or OnIdentityRequestFailed then runs them
 * in arrival order. Run checks the identity, the remote offer (for answers), the constraints and
 * the streams, then asks the session to build the description.
 */
#include "session/webrtc_session_description_factory.h"

#include "common/logging.h"
#include "kit/thread.h"
#include "session/webrtc_session.h"

namespace webrtc {
namespace {

// Picks which observer callback OnMessage invokes for a posted CreateSessionDescriptionMsg.
enum : uint32_t { MSG_CREATE_SESSIONDESCRIPTION_SUCCESS = 0, MSG_CREATE_SESSIONDESCRIPTION_FAILED = 1 };

constexpr char kIdentityName[] = "WebRTC";

// The scoped_refptr holds a reference to the observer until the posted message is handled. A
// failure message uses error and type; a success message uses description.
struct CreateSessionDescriptionMsg : public talk_base::MessageData {
  explicit CreateSessionDescriptionMsg(CreateSessionDescriptionObserver* o) : observer(o) {}
  talk_base::scoped_refptr<CreateSessionDescriptionObserver> observer;
  std::string error;
  std::unique_ptr<SessionDescriptionInterface> description;
  std::string type;
};

void LogFactory(quvo::logging::severity level, const std::string& text) {
  quvo::logging::Log(level, "WebRtcSessionDescriptionFactory::" + text, FILLOG);
}

const char* TypeOf(bool offer) { return offer ? SessionDescriptionInterface::kOffer : SessionDescriptionInterface::kAnswer; }

// Hands the identity service's answer back to the factory (signalling thread).
class IdentityRequestObserver : public DTLSIdentityRequestObserver {
 public:
  explicit IdentityRequestObserver(WebRtcSessionDescriptionFactory* factory) : factory_(factory) {}
  // The factory's destructor calls this. The ref-counted observer can outlive the factory, and a
  // late answer from the identity service then does nothing.
  void Detach() { factory_ = nullptr; }
  void OnFailure(int error) override {
    if (factory_) factory_->OnIdentityRequestFailed(error);
  }
  void OnSuccess(const std::string& certificatePem, const std::string& privateKeyPem) override {
    if (!factory_) return;
    auto identity = talk_base::SSLIdentity::FromPem(certificatePem, privateKeyPem);
    // A PEM pair that does not parse is reported like a failed request, with error code 0.
    if (!identity) {
      factory_->OnIdentityRequestFailed(0);
      return;
    }
    factory_->OnIdentityReady(std::move(identity));
  }

 private:
  WebRtcSessionDescriptionFactory* factory_;
};

}  // namespace

// Only the listed keys are checked, in both the mandatory and optional lists, and their values
// must be exactly kValueTrue or kValueFalse. Unknown keys pass. Null constraints are valid.
// Example: IceRestart with the value "yes" returns false.
bool ValidOfferAnswerConstraints(const MediaConstraintsInterface* constraints) {
  if (!constraints) return true;
  static const char* const kKeys[] = {MediaConstraintsInterface::kOfferToReceiveAudio,
                                      MediaConstraintsInterface::kOfferToReceiveVideo, "VoiceActivityDetection",
                                      "IceRestart", "googUseRtpMUX"};
  for (const auto* list : {&constraints->GetMandatory(), &constraints->GetOptional()}) {
    for (auto& c : *list) {
      for (const char* key : kKeys) {
        if (c.key == key && c.value != MediaConstraintsInterface::kValueTrue &&
            c.value != MediaConstraintsInterface::kValueFalse)
          return false;
      }
    }
  }
  return true;
}

WebRtcSessionDescriptionFactory::WebRtcSessionDescriptionFactory(talk_base::Thread* signalingThread,
                                                                 WebRtcSession* session,
                                                                 DTLSIdentityServiceInterface* identityService,
                                                                 std::function<void()> onIdentity)
    : signaling_thread_(signalingThread), session_(session), onIdentity_(std::move(onIdentity)) {
  // Media is always encrypted with DTLS-SRTP: there is no unencrypted mode.
  if (identityService) {
    // Kept in requestObserver_ so the destructor can detach it.
    requestObserver_ = new talk_base::RefCountedObject<IdentityRequestObserver>(this);
    if (identityService->RequestIdentity(kIdentityName, kIdentityName, requestObserver_.get())) {
      LogFactory(quvo::logging::Debug,
                 "WebRtcSessionDescriptionFactory() - DTLS-SRTP enabled; sent DTLS identity request.");
      // Requests made from now on queue until the service calls back.
      identityState_ = IdentityState::kWaiting;
    } else {
      LogFactory(quvo::logging::Error, "WebRtcSessionDescriptionFactory() - Failed to send DTLS identity request.");
      // From here every request fails in Run with the identity message.
      identityState_ = IdentityState::kFailed;
    }
  } else {
    // Generated at once (an ECDSA key takes about a millisecond), so the
    // transport exists before any description is made or applied.
    identityState_ = IdentityState::kWaiting;
    Generate();
  }
}

WebRtcSessionDescriptionFactory::~WebRtcSessionDescriptionFactory() {
  if (requestObserver_) static_cast<talk_base::RefCountedObject<IdentityRequestObserver>*>(requestObserver_.get())->Detach();
}

void WebRtcSessionDescriptionFactory::Generate() {
  LogFactory(quvo::logging::Info, "OnMessage() - Generating identity");
  auto identity = talk_base::SSLIdentity::Generate(kIdentityName);
  if (!identity) {
    OnIdentityRequestFailed(0);
    return;
  }
  OnIdentityReady(std::move(identity));
}

void WebRtcSessionDescriptionFactory::OnIdentityReady(std::unique_ptr<talk_base::SSLIdentity> identity) {
  // Once the state has settled, a second or late notification is ignored.
  if (identityState_ != IdentityState::kWaiting) return;
  LogFactory(quvo::logging::Debug, "OnIdentityReady() - Identity is successfully generated.");
  identity_ = std::shared_ptr<const talk_base::SSLIdentity>(std::move(identity));
  identityState_ = IdentityState::kReady;
  // Runs before the queued requests, so whatever it sets up is in place before they build
  // descriptions.
  if (onIdentity_) onIdentity_();
  // Drains oldest first. Run cannot re-queue a request, because the state is no longer kWaiting.
  while (!waiting_.empty()) {
    Request request = waiting_.front();
    waiting_.pop_front();
    Run(request);
  }
}

void WebRtcSessionDescriptionFactory::OnIdentityRequestFailed(int error) {
  if (identityState_ != IdentityState::kWaiting) return;
  LogFactory(quvo::logging::Error,
             "OnIdentityRequestFailed() - Async identity request failed: error = " + std::to_string(error));
  identityState_ = IdentityState::kFailed;
  while (!waiting_.empty()) {
    Request request = waiting_.front();
    waiting_.pop_front();
    Run(request);  // fails with the identity text of its own operation
  }
}

void WebRtcSessionDescriptionFactory::CreateOffer(CreateSessionDescriptionObserver* observer,
                                                  const MediaConstraintsInterface* constraints) {
  // Constraints are judged at call time, so a queued request stores only the result, not the
  // pointer.
  Request request{Kind::kOffer, observer, ValidOfferAnswerConstraints(constraints)};
  if (identityState_ == IdentityState::kWaiting) {
    waiting_.push_back(request);
    return;
  }
  Run(request);
}

void WebRtcSessionDescriptionFactory::CreateAnswer(CreateSessionDescriptionObserver* observer,
                                                   const MediaConstraintsInterface* constraints) {
  Request request{Kind::kAnswer, observer, ValidOfferAnswerConstraints(constraints)};
  if (identityState_ == IdentityState::kWaiting) {
    waiting_.push_back(request);
    return;
  }
  Run(request);
}

void WebRtcSessionDescriptionFactory::Run(const Request& request) {
  const bool offer = request.kind == Kind::kOffer;
  const std::string op = offer ? "CreateOffer" : "CreateAnswer";
  // The order of these checks decides which single reason is reported. For example, an answer with
  // bad constraints and no remote description fails for the missing description.
  if (identityState_ == IdentityState::kFailed) {
    Fail(request.observer.get(), request.kind, op + " failed because DTLS identity request failed");
    return;
  }
  if (!offer) {
    // An answer needs a remote description that is an offer.
    if (!session_->remote_description()) {
      Fail(request.observer.get(), request.kind, op + " can't be called before SetRemoteDescription.");
      return;
    }
    if (session_->remote_description()->type() != SessionDescriptionInterface::kOffer) {
      Fail(request.observer.get(), request.kind, op + " failed because remote_description is not an offer.");
      return;
    }
  }
  if (!request.constraintsValid) {
    Fail(request.observer.get(), request.kind, op + " called with invalid constraints.");
    return;
  }
  if (!session_->ValidStreams()) {
    Fail(request.observer.get(), request.kind, op + " called with invalid media streams.");
    return;
  }
  // Built when the request runs. A request queued during identity generation therefore reflects
  // the session as it is when the identity arrives.
  std::unique_ptr<SessionDescriptionInterface> description = offer ? session_->BuildOffer() : session_->BuildAnswer();
  if (!description) {
    // Posted directly rather than through Fail.
    PostFailure(request.observer.get(), request.kind, op + " failed.");  // nothing logged here
    return;
  }
  PostSuccess(request.observer.get(), description.release());
}

// Logs the reason under the operation's name, then posts it to the observer.
void WebRtcSessionDescriptionFactory::Fail(CreateSessionDescriptionObserver* observer, Kind kind,
                                           const std::string& reason) {
  LogFactory(quvo::logging::Error,
             std::string(kind == Kind::kOffer ? "CreateOffer() - " : "CreateAnswer() - ") + reason);
  PostFailure(observer, kind, reason);
}

void WebRtcSessionDescriptionFactory::PostFailure(CreateSessionDescriptionObserver* observer, Kind kind,
                                                  const std::string& error) {
  // With no observer there is nobody to tell, so the failure is dropped.
  if (!observer) return;
  auto* msg = new CreateSessionDescriptionMsg(observer);
  msg->error = error;
  // Tells the observer which operation failed.
  msg->type = TypeOf(kind == Kind::kOffer);
  signaling_thread_->Post(this, MSG_CREATE_SESSIONDESCRIPTION_FAILED, msg);
}

void WebRtcSessionDescriptionFactory::PostSuccess(CreateSessionDescriptionObserver* observer,
                                                  SessionDescriptionInterface* description) {
  if (!observer) {
    // With no observer the description has no owner, so it is deleted here.
    delete description;
    return;
  }
  auto* msg = new CreateSessionDescriptionMsg(observer);
  // Ownership passes to the message until OnMessage hands it on.
  msg->description.reset(description);
  signaling_thread_->Post(this, MSG_CREATE_SESSIONDESCRIPTION_SUCCESS, msg);
}

void WebRtcSessionDescriptionFactory::OnMessage(talk_base::Message* msg) {
  // The payload is always a CreateSessionDescriptionMsg, because only PostFailure and PostSuccess
  // post to this handler.
  auto* data = static_cast<CreateSessionDescriptionMsg*>(msg->pdata.get());
  if (!data) return;
  switch (msg->message_id) {
    case MSG_CREATE_SESSIONDESCRIPTION_SUCCESS:
      // The observer receives ownership of the released description.
      data->observer->OnSuccess(data->description.release());
      break;
    case MSG_CREATE_SESSIONDESCRIPTION_FAILED:
      data->observer->OnFailure(data->type, data->error);
      break;
    default:
      break;
  }
}

}  // namespace webrtc
