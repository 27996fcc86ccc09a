/*
 * Runs the media path of one peer connection: ICE carries datagrams, OpenSSL runs a DTLS 1.2
 * handshake over them, and the exporter keys two SRTP sessions. The SSL object reads from a memory
 * BIO that HandleDtls fills. It writes through a custom BIO that turns each write into one ICE
 * datagram. The handshake starts once the remote parameters are set and ICE is connected,
 * whichever comes last; retransmission and a 20-second deadline run as worker messages. Fail and
 * OnHandshakeDone feed UpdateState, which merges the ICE and DTLS states and tells the observer
 * only of changes.
 */
#include "kit/dtls_srtp_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/logging.h"
#include "kit/thread.h"

namespace cricket {
namespace {

// These ids are posted to the worker with this object as handler; Clear(this, id) cancels one
// kind, and Clear(this) cancels both.
enum : uint32_t { kMsgDtlsTimeout = 1, kMsgHandshakeDeadline = 2 };

// A handshake that has not finished this long after ICE connected fails.
constexpr int kHandshakeDeadlineMs = 20000;
// This is the largest datagram accepted from ICE or from Send. The receive buffer has this size,
// and the send buffer adds room for the SRTP trailer.
constexpr size_t kMaxPacket = 2048;
// Both ends must derive their keys with this same exporter label, or their SRTP sessions will not
// match.
constexpr char kDtlsSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";
constexpr char kSrtpProfile[] = "SRTP_AES128_CM_SHA1_80";

void LogLine(quvo::logging::severity level, const std::string& text) {
  quvo::logging::Log(level, "DtlsSrtpTransport::" + text, FILLOG);
}

// Empties OpenSSL's error queue into one line joined by "; ", so a later failure reports only its
// own errors.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out;
}

// The index of the ex-data slot on each SSL that holds the owning transport, so VerifyCallback can
// find it. The first constructor that has an identity sets it.
int g_exDataIndex = -1;

// BIO that hands every write to the ICE transport as one datagram.
int BioWrite(BIO* bio, const char* data, int length) {
  auto* t = static_cast<DtlsSrtpTransport*>(BIO_get_data(bio));
  // A write with no transport attached, or with no bytes, is reported to OpenSSL as an error.
  if (!t || length <= 0) return -1;
  t->WriteDatagram(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  return length;  // datagrams may be lost; DTLS retransmits
}

// Flush always succeeds, and the MTU query answers 1200 bytes. Nothing is reported pending,
// because each write leaves at once. Any other control returns 0.
long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return 1200;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

// Marks the BIO as initialised; the transport pointer is attached later by BIO_set_data in
// SetRemoteParameters.
int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method is built once per process, on first use through a static local, and shared by every
// transport.
BIO_METHOD* DatagramWriteMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Returning 0 aborts the handshake. That happens when no transport is attached to the SSL, or when
// the leaf's digest differs from the remote fingerprint.
int VerifyCallback(int, X509_STORE_CTX* store) {
  // Self-signed certificates are the rule here: trust comes from the digest in
  // the peer's description, checked for the leaf certificate.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = ssl ? static_cast<DtlsSrtpTransport*>(SSL_get_ex_data(ssl, g_exDataIndex)) : nullptr;
  return t && t->CheckPeerCertificate(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

}  // namespace

const char* TransportStateName(TransportState state) {
  switch (state) {
    case TransportState::kNew: return "new";
    case TransportState::kChecking: return "checking";
    case TransportState::kConnected: return "connected";
    case TransportState::kFailed: return "failed";
    case TransportState::kDisconnected: return "disconnected";
    case TransportState::kClosed: return "closed";
  }
  return "?";
}

DtlsSrtpTransport::DtlsSrtpTransport(talk_base::Thread* worker, PortAllocator allocator,
                                     std::shared_ptr<const talk_base::SSLIdentity> identity,
                                     DtlsSrtpTransportObserver* observer)
    : worker_(worker), identity_(std::move(identity)), observer_(observer) {
  // ICE is created even without an identity, but then ctx_ stays null, so ok() is false and
  // SetRemoteParameters refuses.
  ice_ = std::make_unique<IceTransport>(worker_, std::move(allocator), this);
  if (!identity_) return;
  static std::once_flag once;
  // call_once allocates the ex-data index only once, across all transports and threads.
  std::call_once(once, [] { g_exDataIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) return;
  // The context pins DTLS 1.2 as both minimum and maximum, loads our certificate and key, and
  // offers one SRTP profile and ECDHE suites. Any step that fails frees the context, so ok() stays
  // false.
  bool ok = SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx_, identity_->certificate()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_, identity_->key()) == 1 && SSL_CTX_check_private_key(ctx_) == 1 &&
            SSL_CTX_set_tlsext_use_srtp(ctx_, kSrtpProfile) == 0 &&  // 0 is success here
            SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") == 1;
  if (!ok) {
    LogLine(quvo::logging::Error, "DtlsSrtpTransport() - DTLS context set-up failed: " + OpenSslErrors());
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return;
  }
  // The peer must present a certificate; VerifyCallback decides whether to accept it, using the
  // remote fingerprint.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCallback);
  // The MTU is ours to set; a peer may not renegotiate keys mid-call.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(ctx_, 1);
  // The buffers are sized once, so receiving and sending copy without allocating. The send side
  // has room for the trailer that SRTP protection appends.
  recvBuffer_.resize(kMaxPacket);
  sendBuffer_.resize(kMaxPacket + kSrtpMaxTrailer);
}

DtlsSrtpTransport::~DtlsSrtpTransport() {
  // Pending timer and deadline messages name this object as handler, so they are cleared before it
  // goes away.
  worker_->Clear(this);
  if (ssl_) {
    // SSL_free also frees both BIOs that SSL_set_bio attached, so readBio_ is not freed
    // separately.
    if (srtpReady_.load()) SSL_shutdown(ssl_);  // close_notify to the peer
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  // ICE goes last, because SSL_shutdown above may still send a datagram through the write BIO into
  // ice_.
  ice_.reset();
}

bool DtlsSrtpTransport::SetRemoteParameters(const std::string& ufrag, const std::string& pwd,
                                            const std::string& fingerprintAlgorithm, const std::string& fingerprint,
                                            bool dtlsClient, bool iceControlling) {
  if (!ok()) return false;
  // A repeat call changes nothing: the new password, roles and algorithm are not applied, only
  // compared by ufrag and fingerprint.
  if (remoteSet_) {
    // A renegotiation with the same peer keeps the transport; anything else
    // would need a new one.
    return ufrag == remoteUfrag_ && fingerprint == remoteFingerprint_;
  }
  // Our own certificate is digested with the peer's algorithm only to test that the name is known;
  // with an unknown name, every later peer check would fail.
  if (talk_base::SSLIdentity::ComputeFingerprint(identity_->certificate(), fingerprintAlgorithm).empty()) {
    LogLine(quvo::logging::Error, "SetRemoteParameters() - Unsupported fingerprint algorithm " +
                                      fingerprintAlgorithm.substr(0, 16));
    return false;
  }
  ice_->SetControlling(iceControlling);
  // The remote values are stored only after ICE accepts the credentials; until then remoteSet_
  // stays false.
  if (!ice_->SetRemoteCredentials(ufrag, pwd)) return false;
  remoteUfrag_ = ufrag;
  remoteFingerprintAlgorithm_ = fingerprintAlgorithm;
  remoteFingerprint_ = fingerprint;
  dtlsClient_ = dtlsClient;

  ssl_ = SSL_new(ctx_);
  if (!ssl_) return false;
  // The verify callback fetches this object from the slot.
  SSL_set_ex_data(ssl_, g_exDataIndex, this);
  readBio_ = BIO_new(BIO_s_mem());
  BIO* writeBio = BIO_new(DatagramWriteMethod());
  // Neither BIO has been attached to ssl_ yet, so both are freed here.
  if (!readBio_ || !writeBio) {
    BIO_free(readBio_);
    BIO_free(writeBio);
    readBio_ = nullptr;
    return false;
  }
  // An empty read BIO now returns -1 with retry instead of end-of-file, so SSL reports WANT_READ
  // and waits for the next datagram rather than treating the connection as closed.
  BIO_set_mem_eof_return(readBio_, -1);
  BIO_set_data(writeBio, this);
  // ssl_ owns both BIOs from here; readBio_ stays only as a borrowed pointer for HandleDtls.
  SSL_set_bio(ssl_, readBio_, writeBio);
  // This matches the 1200 bytes that BioCtrl answers. SSL_OP_NO_QUERY_MTU keeps OpenSSL from
  // asking the BIO for another value.
  DTLS_set_link_mtu(ssl_, 1200);
  if (dtlsClient_) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  remoteSet_ = true;
  // If ICE connected before the description came, the handshake starts here; otherwise
  // OnIceStateChange starts it.
  if (iceState_ == IceTransportState::kConnected) ContinueHandshake();
  return true;
}

// It runs twice per handshake: from VerifyCallback for the leaf, and again from OnHandshakeDone.
// An empty digest never counts as a match.
bool DtlsSrtpTransport::CheckPeerCertificate(X509* certificate) {
  std::string digest = talk_base::SSLIdentity::ComputeFingerprint(certificate, remoteFingerprintAlgorithm_);
  if (digest.empty() || digest != remoteFingerprint_) {
    LogLine(quvo::logging::Error,
            "CheckPeerCertificate() - The peer's certificate does not match the fingerprint of its description");
    return false;
  }
  return true;
}

int DtlsSrtpTransport::WriteDatagram(const uint8_t* data, size_t length) { return ice_->Send(data, length); }

// Returns at once before ssl_ exists, after a failure, or once the keys are ready. The first real
// call starts the 20 s deadline that OnMessage turns into a failure.
void DtlsSrtpTransport::ContinueHandshake() {
  if (!ssl_ || dtlsFailed_ || srtpReady_.load()) return;
  if (!handshakeStarted_) {
    handshakeStarted_ = true;
    worker_->PostDelayed(kHandshakeDeadlineMs, this, kMsgHandshakeDeadline);
  }
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    OnHandshakeDone();
    return;
  }
  int err = SSL_get_error(ssl_, r);
  // The handshake is waiting for the peer's next flight; the retransmission timer is re-armed from
  // OpenSSL's current timeout.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ArmTimer();
    return;
  }
  Fail("DTLS handshake failed: " + OpenSslErrors());
}

void DtlsSrtpTransport::ArmTimer() {
  // At most one retransmission message is pending: the previous one is cleared before a new one is
  // posted.
  worker_->Clear(this, kMsgDtlsTimeout);
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
    // For example, 1 s and 500000 µs give 1500 ms, while a timeout under 1 ms gives 0, which is
    // posted as 1 ms. When no timer runs in OpenSSL, nothing is posted.
    int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    worker_->PostDelayed(ms < 1 ? 1 : ms, this, kMsgDtlsTimeout);
  }
}

void DtlsSrtpTransport::OnMessage(talk_base::Message* msg) {
  if (msg->message_id == kMsgDtlsTimeout) {
    if (!ssl_ || dtlsFailed_ || srtpReady_.load()) return;
    // Resends the last flight; a negative result fails the transport.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      Fail("DTLS retransmission failed: " + OpenSslErrors());
      return;
    }
    ArmTimer();
  } else if (msg->message_id == kMsgHandshakeDeadline) {
    // The deadline fails only a handshake that is still pending and has not already failed.
    if (!srtpReady_.load() && !dtlsFailed_) Fail("DTLS handshake did not finish in time");
  }
}

void DtlsSrtpTransport::OnHandshakeDone() {
  // Cancels both the retransmission timer and the deadline.
  worker_->Clear(this);
  // The verify callback already refused a wrong certificate; check again so
  // that no path leads to keys without a matching peer certificate.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  bool match = peer && CheckPeerCertificate(peer);
  X509_free(peer);
  if (!match) {
    Fail("no peer certificate matching the fingerprint");
    return;
  }
  // Only this profile was offered, but any other outcome is still refused before keys are made.
  SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (!profile || std::strcmp(profile->name, kSrtpProfile) != 0) {
    Fail("the peer did not agree to SRTP_AES128_CM_SHA1_80");
    return;
  }
  constexpr size_t kKeyAndSalt = kSrtpMasterKeyLength + kSrtpMasterSaltLength;
  uint8_t material[2 * kKeyAndSalt];
  if (SSL_export_keying_material(ssl_, material, sizeof material, kDtlsSrtpExporterLabel,
                                 std::strlen(kDtlsSrtpExporterLabel), nullptr, 0, 0) != 1) {
    Fail("keying material export failed");
    return;
  }
  // client key | server key | client salt | server salt
  uint8_t clientKey[kKeyAndSalt], serverKey[kKeyAndSalt];
  std::memcpy(clientKey, material, kSrtpMasterKeyLength);
  std::memcpy(serverKey, material + kSrtpMasterKeyLength, kSrtpMasterKeyLength);
  std::memcpy(clientKey + kSrtpMasterKeyLength, material + 2 * kSrtpMasterKeyLength, kSrtpMasterSaltLength);
  std::memcpy(serverKey + kSrtpMasterKeyLength, material + 2 * kSrtpMasterKeyLength + kSrtpMasterSaltLength,
              kSrtpMasterSaltLength);
  bool ok;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // The DTLS client sends with the client key and receives with the server key; the server does
    // the reverse, so the two ends pair up.
    ok = sendSession_.Init(SrtpSession::Direction::kSend, dtlsClient_ ? clientKey : serverKey);
  }
  ok = ok && recvSession_.Init(SrtpSession::Direction::kReceive, dtlsClient_ ? serverKey : clientKey);
  // The key material is wiped from the stack on success and on failure alike.
  std::memset(material, 0, sizeof material);
  std::memset(clientKey, 0, sizeof clientKey);
  std::memset(serverKey, 0, sizeof serverKey);
  if (!ok) {
    Fail("SRTP set-up failed");
    return;
  }
  // This is set only after both sessions are initialised; Send and HandleSrtp check it before
  // touching a session.
  srtpReady_.store(true);
  // Media from here on: received in one pass per playout period.
  ice_->SetBatchedReceive(true);
  LogLine(quvo::logging::Info, std::string("OnHandshakeDone() - DTLS done as ") + (dtlsClient_ ? "client" : "server") +
                                   ", SRTP ready");
  UpdateState();
}

// exchange lets only the first call log its reason and clear the timers; every later call returns
// at once.
void DtlsSrtpTransport::Fail(const std::string& why) {
  if (dtlsFailed_.exchange(true)) return;
  worker_->Clear(this);
  LogLine(quvo::logging::Error, "Fail() - " + why);
  UpdateState();
}

// A failure of either layer comes first, then an ICE disconnection. Connected needs ICE connected
// and keys ready, so ICE connected during the handshake reports checking.
void DtlsSrtpTransport::UpdateState() {
  TransportState next;
  if (dtlsFailed_ || iceState_ == IceTransportState::kFailed) {
    next = TransportState::kFailed;
  } else if (iceState_ == IceTransportState::kDisconnected) {
    next = TransportState::kDisconnected;
  } else if (iceState_ == IceTransportState::kConnected && srtpReady_.load()) {
    next = TransportState::kConnected;
  } else if (iceState_ == IceTransportState::kNew) {
    next = TransportState::kNew;
  } else {
    next = TransportState::kChecking;
  }
  // The observer hears only of real changes; a repeated ICE report of the same state gives no
  // callback.
  if (next == state_.load()) return;
  state_.store(next);
  observer_->OnTransportStateChange(next);
}

void DtlsSrtpTransport::OnIceCandidate(const Candidate& candidate) { observer_->OnTransportCandidate(candidate); }

void DtlsSrtpTransport::OnIceGatheringDone() { observer_->OnTransportGatheringDone(); }

void DtlsSrtpTransport::OnIceStateChange(IceTransportState state) {
  iceState_ = state;
  if (state == IceTransportState::kConnected) ContinueHandshake();
  UpdateState();
}

// A datagram longer than kMaxPacket is dropped, because recvBuffer_ holds only that many bytes.
void DtlsSrtpTransport::OnIcePacket(const uint8_t* data, size_t length) {
  if (length == 0 || length > kMaxPacket) return;
  uint8_t first = data[0];
  // For example, 22 (a DTLS handshake record) goes to DTLS, and 128 (RTP version 2 without
  // padding, extension or CSRCs) goes to SRTP.
  if (first >= 20 && first <= 63) {
    HandleDtls(data, length);
  } else if (first >= 128 && first <= 191) {
    HandleSrtp(data, length);
  }
  // Anything else (STUN is taken by the ICE library) is dropped.
}

void DtlsSrtpTransport::HandleDtls(const uint8_t* data, size_t length) {
  if (!ssl_ || dtlsFailed_) return;  // before the remote description: DTLS retransmits
  // The datagram is queued in the memory BIO, where SSL reads it.
  BIO_write(readBio_, data, static_cast<int>(length));
  if (!srtpReady_.load()) {
    ContinueHandshake();
    return;
  }
  // After the handshake: alerts (close_notify) and retransmitted flights.
  uint8_t buffer[512];
  // The read makes OpenSSL process the queued record; its output is discarded, and only a
  // close_notify is logged.
  int r = SSL_read(ssl_, buffer, sizeof buffer);
  if (r <= 0) {
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) {
      LogLine(quvo::logging::Info, "HandleDtls() - The peer closed DTLS");
    }
  }
  (void)BIO_reset(readBio_);
  ERR_clear_error();
}

void DtlsSrtpTransport::HandleSrtp(const uint8_t* data, size_t length) {
  // Datagrams shorter than the 12-byte fixed RTP header are dropped, RTCP included.
  if (!srtpReady_.load() || length < 12) return;
  // Unprotecting works in place, so the datagram is first copied into the worker's own buffer.
  std::memcpy(recvBuffer_.data(), data, length);
  size_t len = length;
  // rtcp-mux: RTCP packet types 192..223 sit where RTP has marker and type.
  uint8_t type = data[1];
  // For example, a second byte of 200 is treated as RTCP, while 96 (payload type 96, no marker) or
  // 239 (marker set, payload type 111) goes to RTP.
  if (type >= 192 && type <= 223) {
    if (recvSession_.UnprotectRtcp(recvBuffer_.data(), &len)) observer_->OnRtcpPacket(recvBuffer_.data(), len);
    return;
  }
  if (!recvSession_.UnprotectRtp(recvBuffer_.data(), &len)) return;  // forged, replayed or before keys
  observer_->OnRtpPacket(recvBuffer_.data(), len);
}

bool DtlsSrtpTransport::SendRtp(const uint8_t* data, size_t length) { return Send(data, length, false); }
bool DtlsSrtpTransport::SendRtcp(const uint8_t* data, size_t length) { return Send(data, length, true); }

// The lock serialises sendSession_ and sendBuffer_, and the ICE send happens under it too, so
// packets leave in the order they were protected. The result is true only when ICE takes every
// protected byte.
bool DtlsSrtpTransport::Send(const uint8_t* data, size_t length, bool rtcp) {
  if (!srtpReady_.load() || dtlsFailed_ || length > kMaxPacket) return false;
  std::lock_guard<std::mutex> lock(sendMutex_);
  std::memcpy(sendBuffer_.data(), data, length);
  size_t len = length;
  bool ok = rtcp ? sendSession_.ProtectRtcp(sendBuffer_.data(), sendBuffer_.size(), &len)
                 : sendSession_.ProtectRtp(sendBuffer_.data(), sendBuffer_.size(), &len);
  if (!ok) return false;
  return ice_->Send(sendBuffer_.data(), len) == static_cast<int>(len);
}

}  // namespace cricket
