#pragma once
// The session controller: one object per process. It takes the page's
// commands (browser bridge), the signalling client's events, the peer
// connections' and the media layer's reports, the voice engine's channel,
// device and mixer events and the transfer jobs' results; it holds one peer
// connection per remote participant and moves work between the main thread
// and the kit's signalling thread.
//
// Threads:
// - Main thread (the program's wrapped kit thread): construction, Close and
//   destruction, every WebSocketInterfaceObserver and PeerConnectionClient-
//   Observer operation, UIThreadCallback, the page's delayed device reset.
// - Signalling thread (started by the peer-connection factory): every
//   MultiplePeerConnectionObserver and MultiplePeerCreateSdpObserver
//   operation, OnChannelManagerChannelCreated, creating, renegotiating and
//   deleting connections (calls from elsewhere are sent or posted there).
// - Worker thread and the voice engine's threads: the ChannelObserver
//   operations; the device's thread: the AudioDeviceGenericObserver ones.
// - Transfer job threads: the Ftp*Observer operations; mixer reader and
//   writer threads: the MixerObserver operations.
// - The report thread (started on first use): uploading a log report.
// Locks: peerConnectionsLock_ guards peerConnections_ and the observers'
// records, peerChannelsLock_ guards peerChannels_, transferLock_ guards the
// backing-track and upload records, transferJobsLock_ the live transfer
// jobs. No operation holds two of them, and none is held across a call into
// the kit, the signalling client, the bridge or the voice engine. Flags read
// on other threads are atomics.
//
// Shutdown (Close, from the destructor on the main thread): the bridge and
// the signalling client stop calling in, this object's messages are cleared
// on every thread, the connections are closed, transfer jobs and the report
// upload are stopped and joined, the voice engine forgets this observer, the
// factory is released and the signalling and worker threads are stopped. No
// callback can reach the object after that.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "app/main_window.h"
#include "app/peer_observers.h"
#include "audio_device/audio_device_generic_observer.h"
#include "audio_engine/mixer_observer.h"
#include "audio_engine/voe_base.h"
#include "bridge/backing_track.h"
#include "bridge/websocket_interface_observer.h"
#include "kit/locks.h"
#include "kit/message.h"
#include "kit/ref_count.h"
#include "kit/thread.h"
#include "session/channel_manager.h"
#include "session/peer_connection_factory.h"
#include "session/peer_connection_interface.h"
#include "signalling/peer_connection_client.h"
#include "signalling/peer_connection_client_observer.h"
#include "transfer/ftp_observers.h"

namespace cricket {
class VoeWrapper;
}

namespace quvo::bridge {
class WebSocketInterface;
}

namespace quvo::mixer {
class Mixer;
}

namespace quvo::utilities {
class FtpTransferJob;
}

namespace webrtc {
class AudioDeviceGeneric;
}

namespace quvo::app {

// Ids of the controller's kit messages and UI-thread callbacks.
enum ConductorMessageId : uint32_t {
  PEER_CONNECTION_CLOSED = 2,   // nothing sends it
  SEND_MPAIR_TO_PEER = 4,       // PendingPeerMessage, UI-thread callback
  PEER_CONNECTION_ERROR = 5,    // UI-thread callback
  NEW_STREAM_ADDED = 6,         // StreamMessageData, UI-thread callback
  STREAM_REMOVED = 7,           // StreamMessageData; nothing sends it
  RENEGOTIATE_WITH_PEER = 8,    // PeerConnectionData, 15 s after an answer
  DELETE_PEER_CONNECTION = 9,   // MessageDataPeerId, sent to the signalling thread
  SIGNED_IN_TO_SIGNALLING_SERVER = 10,
  RESET_AUDIO_DEVICE = 13,      // the page's reset of a driver device, 5 s later
  // A failed offer or answer is tried again this much later (a bounded
  // number of times). MessageDataPeerId.
  RETRY_CONNECT_TO_PEER = 14,
  // A connection whose ICE became disconnected is deleted outside its own
  // callback. DisconnectedPeerData.
  DELETE_DISCONNECTED_PEER = 15,
  // The page's log report, uploaded on the report thread. LogReportData.
  SEND_LOG_REPORT = 16,
  // A peer's connecting has had kConnectTimeLimitMs. ConnectAttemptData.
  CONNECT_TIME_LIMIT = 17,
};

// The ICE server for new peer connections: the environment variable
// WEBRTC_CONNECT when it is set and not empty, else kDefaultIceServerUri.
inline constexpr char kDefaultIceServerUri[] = "stun:stun.l.google.com:19302";
// Settings key: comma-separated numeric addresses that ICE gathers from
// instead of the machine's interfaces (tests use "127.0.0.1").
inline constexpr char kIceLocalAddressesSetting[] = "ice.local_addresses";
std::string GetEnvVarOrDefault(const char* name, const std::string& fallback);
std::string GetPeerConnectionString();

// Four-character codes of the session state word.
enum SessionState : uint32_t {
  kNoSession = 0x6E736573,       // 'nses'
  kInSession = 0x73657373,       // 'sess'
  kLeavingSession = 0x6C656176,  // 'leav'
};

struct MessageDataPeerId : talk_base::MessageData {
  explicit MessageDataPeerId(int id) : peerId(id) {}
  int peerId;
};

// A signalling message on its way to the signalling client.
struct PendingPeerMessage : talk_base::MessageData {
  PendingPeerMessage(int id, std::string t, uint64_t g) : peerId(id), text(std::move(t)), generation(g) {}
  int peerId;
  std::string text;
  // The signalling generation it was made in (Conductor::signallingGeneration):
  // a message of a session left since is dropped, not sent.
  uint64_t generation;
};

// A media stream with the reference taken for the message.
struct StreamMessageData : talk_base::MessageData {
  explicit StreamMessageData(webrtc::MediaStreamInterface* s) : stream(s) {}
  talk_base::scoped_refptr<webrtc::MediaStreamInterface> stream;
};

struct DisconnectedPeerData : talk_base::MessageData {
  DisconnectedPeerData(int id, webrtc::PeerConnectionInterface* c) : peerId(id), connection(c) {}
  int peerId;
  // Only this connection is deleted: the peer may have a new one by then.
  talk_base::scoped_refptr<webrtc::PeerConnectionInterface> connection;
};

// A peer and the one connection a delayed check was armed for.
struct PeerConnectionData : MessageDataPeerId {
  PeerConnectionData(int id, webrtc::PeerConnectionInterface* c) : MessageDataPeerId(id), connection(c) {}
  // Held, so that no later connection can take its place by address.
  talk_base::scoped_refptr<webrtc::PeerConnectionInterface> connection;
};

// A peer and the connecting its time limit was armed for.
struct ConnectAttemptData : MessageDataPeerId {
  ConnectAttemptData(int id, uint64_t a) : MessageDataPeerId(id), attempt(a) {}
  uint64_t attempt;
};

// The peers the signalling server listed at sign-in, with the signalling
// generation of that sign-in: once a leave or a disconnect has moved it on,
// no more of them are offered to.
struct AnnouncedPeersData : talk_base::MessageData {
  AnnouncedPeersData(std::vector<int> ids, uint64_t g) : peerIds(std::move(ids)), generation(g) {}
  std::vector<int> peerIds;
  uint64_t generation;
};

struct LogReportData : talk_base::MessageData {
  LogReportData(std::string s, int u, std::string r) : sessionId(std::move(s)), userId(u), reason(std::move(r)) {}
  std::string sessionId;
  int userId;
  std::string reason;
};

class Conductor : public MultiplePeerConnectionObserver,
                  public MultiplePeerCreateSdpObserver,
                  public quvo::signalling::PeerConnectionClientObserver,
                  public quvo::bridge::WebSocketInterfaceObserver,
                  public webrtc::ChannelObserver,
                  public webrtc::AudioDeviceGenericObserver,
                  public cricket::ChannelManagerObserver,
                  public talk_base::MessageHandler,
                  public talk_base::RefCountInterface,
                  public quvo::utilities::FtpDownloadObserver,
                  public quvo::utilities::FtpUploadObserver,
                  public quvo::mixer::MixerObserver,
                  public MainWndCallback {
 public:
  // The renegotiation check runs this long after this side answered.
  static constexpr int kRenegotiationDelayMs = 15000;
  // A peer's connecting (its first connection, and those that replace it
  // while none has connected: a renegotiation, a retried description, a new
  // offer) must reach ICE connected within this time; otherwise the
  // connection is deleted and the page hears CONNDN. Twice the
  // renegotiation check: the answering side's check runs, and the new offer
  // it makes gets a whole check's time again.
  static constexpr int kConnectTimeLimitMs = 2 * kRenegotiationDelayMs;
  // The driver layer gets this long before a reset the page asked for.
  static constexpr int kAudioDeviceResetDelayMs = 5000;
  // A failed offer or answer is tried again after this delay, at most
  // kMaxCreateSdpRetries times in a row for a peer.
  static constexpr int kCreateSdpRetryDelayMs = 1000;
  static constexpr int kMaxCreateSdpRetries = 3;
  // Peer connections of one session at most (each holds an ICE agent, a DTLS
  // key, a voice channel and its descriptors); more peers are refused.
  static constexpr size_t kMaxPeerConnections = 16;
  // Volumes from the page are clamped to this range; v means v / 99.
  static constexpr int kMaxVolume = 99;
  // A new peer's channel starts at this volume, the local monitor at 0.
  static constexpr int kInitialPeerVolume = 50;
  // The sign-out at the program's end waits at most this long.
  static constexpr int kExitSignOutLimitMs = 1000;

  // Main thread. Creates the signalling client and the two (unstarted) kit
  // threads, registers with the window and the bridge, starts the bridge and
  // makes it the logger's observer.
  Conductor(MainWindow* mainWnd, quvo::bridge::WebSocketInterface* webSocketInterface);

  // The shared voice engine (main thread, once, at start-up): registers as
  // its channel observer.
  void SetVoeWrapper(cricket::VoeWrapper* voeWrapper);

  // talk_base::RefCountInterface: the object is always made as
  // talk_base::RefCountedObject<Conductor>, whose count replaces these.
  int AddRef() override { return 0; }
  int Release() override { return 0; }

  // ---- MultiplePeerConnectionObserver (signalling thread) ----
  void OnError(int peerId) override;
  void OnAddStream(int peerId, webrtc::MediaStreamInterface* stream) override;
  void OnRemoveStream(int peerId, webrtc::MediaStreamInterface* stream) override;
  void OnIceCandidate(int peerId, const webrtc::IceCandidateInterface* candidate) override;
  void OnSignalingChange(int peerId, webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnStateChange(int peerId, webrtc::PeerConnectionObserver::StateType kind) override;
  void OnDataChannel(int peerId, webrtc::DataChannelInterface* channel) override;
  void OnIceConnectionChange(int peerId, webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnIceGatheringChange(int peerId, webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceComplete(int peerId) override;
  void OnRenegotiationNeeded(int peerId) override;

  // ---- MultiplePeerCreateSdpObserver (signalling thread) ----
  // Each drops what was made for a connection that is no longer the peer's.
  void OnCreateSdpSuccess(int peerId, webrtc::PeerConnectionInterface* madeFor,
                          webrtc::SessionDescriptionInterface* desc) override;
  void OnCreateSdpFailure(int peerId, webrtc::PeerConnectionInterface* madeFor, const std::string& type,
                          const std::string& error) override;

  // ---- PeerConnectionClientObserver (main thread) ----
  void OnSignedInToSignallingServer() override;
  void OnDisconnected() override;
  void OnSignallingServerConnectionFailure() override;
  void OnPeerDisconnected(int peerId) override;
  void OnMessageFromPeer(int peerId, const std::string& message) override;
  void OnMessageSent(int error) override;
  void OnStoppedPolling(std::string stateName) override;

  // ---- WebSocketInterfaceObserver (main thread) ----
  int OnStartSession(int unused) override;
  void OnLeaveSession() override;
  void OnLoginDataAvailable(const std::string& host, int port, int userId, std::string sessionId) override;
  void OnSetPeerVolume(int volume, int peerId) override;
  void OnSetLocalMonitorVolume(int volume) override;
  void OnSoundcardChannelsSelected(int a, int b, int c, int d) override;
  void OnShowDriverControlPanel() override;
  void GetInputLevels(int& first, int& second) override;
  void OnDriverSelected(int driverIndex) override;
  void OnDisconnectFromPeer(int peerId) override;
  void OnAddBackingTracks(int songId, quvo::bridge::BackingTrackMap tracks) override;
  void OnPlayTracks() override;
  void OnStopTracks() override;
  void OnRecordTrack() override;
  void OnUploadTrack(std::string remoteFileName, int takeId) override;
  void OnSetTrackVolume(int inputId, float volume) override;
  void OnDeleteTake(int takeId) override;
  void OnTrackRemovedFromMix(int clientInputId) override;
  void OnSendLogReport(std::string sessionId, int userId, std::string reason) override;
  void OnResetAudioDevice() override;

  // ---- webrtc::ChannelObserver (worker thread, voice engine) ----
  void OnChannelInitialized(int channelId) override;
  void OnChannelDeleted(int channelId) override;
  void OnChannelStartSend(int channelId) override;

  // ---- webrtc::AudioDeviceGenericObserver (device's thread) ----
  void OnAudioDeviceInitialized() override;
  void OnAudioDeviceInitializeFailed(int driverIndex) override;
  void OnSelectedChannelsNotConnected() override;
  void OnNoChannelsConnected(int count) override;

  // ---- cricket::ChannelManagerObserver (signalling thread) ----
  void OnChannelManagerChannelCreated(int channelId, int peerId) override;

  // ---- talk_base::MessageHandler ----
  void OnMessage(talk_base::Message* msg) override;

  // ---- Ftp*Observer (job threads) ----
  void OnFtpFileDownloaded(std::string remotePath, std::string localPath) override;
  void OnFtpFileDownloadError(std::string remotePath, std::string message) override;
  void OnFtpFileUploaded(std::string localPath, std::string remoteName) override;
  void OnFtpFileUploadError(std::string localPath, std::string message) override;

  // ---- quvo::mixer::MixerObserver (mixer threads) ----
  void OnConversionOfRecordedFileComplete(std::string opusPath, int takeId, int inputId,
                                          float initialGain) override;
  void OnAllFilesEnded(bool recording) override;
  void OnConversionOfRecordedFileFailed(int takeId) override;
  void OnRecordingWriteFailed(int takeId) override;

  // ---- MainWndCallback (main thread) ----
  void OnMainWndClose() override;
  void SetLaunchAtStartup(bool enable) override;
  void UIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) override;

  // ---- Peer-connection maps (any thread) ----
  void AddPeerConnection(talk_base::scoped_refptr<webrtc::PeerConnectionInterface> connection);
  talk_base::scoped_refptr<webrtc::PeerConnectionInterface> GetPeerConnection(int peerId);
  std::vector<int> GetPeerIds();
  void SetPeerChannel(int peerId, int channelId);
  int GetChannelIdForPeer(int peerId);
  int GetPeerIdForChannel(int channelId);

  // ---- Peer connections (signalling thread; others are moved there) ----
  bool InitializePeerConnection(int peerId);
  // The peer's connection, made when it has none. The look-up and the
  // creation are one step on the signalling thread (a call from elsewhere
  // waits for it there), so a connection made there meanwhile (after
  // sign-in, a retry, a new offer) is kept, not replaced.
  bool EnsurePeerConnection(int peerId);
  // Before a new offer is applied: a connection that has finished gathering
  // or was negotiated already is replaced by a fresh one, decided and done in
  // one step on the signalling thread like EnsurePeerConnection.
  void ReplaceSpentPeerConnection(int peerId);
  void AddStreams(int peerId);
  void ConnectToPeer(int peerId);
  void DeletePeerConnection(int peerId);
  void DeleteAllPeerConnections();
  void DisconnectFromPeer(int peerId);
  // The check armed when this side answered on connection armedFor: it acts
  // only while that connection is still the peer's.
  void RenegotiateWithPeerIfNecessary(int peerId, webrtc::PeerConnectionInterface* armedFor);

  // ---- Signalling messages (main thread unless said) ----
  // Any thread: hands the text to the main thread's queue.
  void SendMessageToPeer(int peerId, const std::string& text);
  void QueuePeerMessage(std::unique_ptr<PendingPeerMessage> message);
  void SendNextPendingPeerMessage();
  void ConnectToSignallingServer(const std::string& host, int port, int userId, std::string sessionId);
  void DisconnectFromSignallingServer();
  // Main thread, when the program ends (the tray's Close, SIGTERM, SIGINT, SIGHUP),
  // before the controller is closed: signs out, so that the others' clients
  // hear "BYE" at once, running the main thread's loop until the sign-out
  // is done or kExitSignOutLimitMs have passed (a dead server does not hold
  // up the exit).
  void SignOutBeforeExit();
  // Moved on whenever what is on its way to the signalling client is
  // dropped (leaving, a disconnect, a sign-out); outgoing messages carry it.
  uint64_t signallingGeneration() const { return signallingGeneration_.load(); }

  // ---- Sound card (device's thread or main thread) ----
  void SendDriverNamesToWebsocketInterface();
  void SendChannelNamesToWebsocketInterface();

  // For tests and diagnostics.
  SessionState sessionState() const { return sessionState_.load(); }
  talk_base::Thread* signallingThread() const { return signallingThread_.get(); }
  talk_base::Thread* workerThread() const { return workerThread_.get(); }
  webrtc::PeerConnectionFactory* peerConnectionFactory() const { return peerConnectionFactory_.get(); }
  quvo::signalling::PeerConnectionClient* peerConnectionClient() const { return peerConnectionClient_.get(); }
  const webrtc::PeerConnectionInterface::IceServers& iceServers() const { return iceServers_; }
  size_t PendingPeerMessageCount() const { return pendingPeerMessages_.size(); }
  // Peer connections made so far (each has an observer of its own).
  size_t PeerConnectionsMade();

  // Stops the bridge, the signalling client, the connections, the jobs and the
  // controller's threads; later calls do nothing. The owner calls it before
  // it lets go of its last reference, so that no thread of the controller's
  // is still running it while it is destroyed; the destructor calls it too.
  void Close();

 protected:
  ~Conductor() override;

 private:
  // Peer connections.
  void AddPeerConnection(talk_base::scoped_refptr<webrtc::PeerConnectionInterface> connection,
                         SinglePeerConnectionObserver* observer);
  // Takes the peer's entry out of the map (detaching its observer); the
  // caller closes and drops it outside the lock.
  talk_base::scoped_refptr<webrtc::PeerConnectionInterface> TakePeerConnection(
      int peerId, webrtc::PeerConnectionInterface* only = nullptr);
  void DeleteDisconnectedPeer(int peerId, webrtc::PeerConnectionInterface* connection);
  // From another thread: runs fn on the signalling thread at a moment when
  // no connection for peerId is being made there. (While the kit makes one it
  // waits for the worker thread and lets other calls in: fn is then tried
  // again once that connection is made.) False when the thread has stopped.
  bool RunBetweenConnectionsMade(int peerId, const std::function<bool()>& fn);
  void RetryConnectToPeer(int peerId);
  // Signalling thread, for a connection just made: unless the peer's
  // connecting is under way already, it begins, with its time limit.
  void ArmConnectTimeLimit(int peerId);
  // The peer's connecting is over (ICE connected, or the peer was dropped):
  // its time limit no longer acts. Any thread.
  void EndConnectAttempt(int peerId);
  void OnConnectTimeLimit(int peerId, uint64_t attempt);
  bool OnSignallingThread() const;
  // The page's console: the text, secrets removed, as "CONLOG:" line.
  void SendConsoleLine(const std::string& text);

  // Signalling messages.
  // Signalling thread, after sign-in: offers to every peer already there,
  // while the signalling generation is still the sign-in's.
  void ConnectToAnnouncedPeers(const std::vector<int>& peerIds, uint64_t generation);
  // Announced to the signalling client (listed at sign-in, or a later peer
  // that joined with an offer); never this client itself.
  bool IsAnnouncedPeer(int peerId);
  // IsAnnouncedPeer, or false with the record of a message dropped from a
  // sender that is no peer.
  bool IsFromAPeer(int peerId);
  void ApplySessionDescription(int peerId, const std::string& type, const std::string& message,
                               const Json::Value& json);
  void ApplyCandidate(int peerId, const std::string& message, const Json::Value& json);
  // Clears the queue of signalling messages and the delayed posts that act
  // on peers (renegotiation checks, retries, the offers after sign-in), and
  // moves the signalling generation on: messages still on their way to the
  // main thread are dropped when they arrive.
  void ClearSignallingPosts();
  // The same, and a pending device reset (main thread).
  void ClearSessionPosts();

  // Voice engine access; null while there is no engine (or no device).
  webrtc::VoEBase* VoiceBase() const;
  webrtc::AudioDeviceGeneric* AudioDevice() const;
  quvo::mixer::Mixer* GetMixer() const;
  static int ClampVolume(int volume);
  // Runs a device operation that initialises the sound card (Init, the
  // sides' initialisation, a reset); when it fails and the device did not
  // report it, the page hears that no sound card works. True on success.
  bool InitialiseDevice(const std::function<int32_t()>& operation);

  // Transfers (the bodies of these are with the track handlers).
  // Clears the batch, moves on the download generation and stops the
  // batch's download (main thread, leaving a session).
  void LeaveTracks();
  // The reports of one batch's download job (job thread), with the batch's
  // generation: reports of an earlier batch are dropped.
  class TrackDownloadReports;
  void OnTrackDownloaded(uint64_t generation, const std::string& remotePath, const std::string& localPath);
  void OnTrackDownloadError(uint64_t generation, const std::string& remotePath);
  // The reports of one take upload's job (job thread): the take, the name
  // and the session it was asked for in.
  class TakeUploadReports;
  void OnTakeUploadReport(const TakeUploadReports& upload, bool uploaded, const std::string& localPath);
  // A "protocol" message to the page (any thread).
  void SendProtocolMessage(const std::string& code, const std::string& payload);
  // Keeps a started job until it has finished (reaping finished ones).
  void KeepTransferJob(std::unique_ptr<quvo::utilities::FtpTransferJob> job);
  // Stops and joins every live job (Close).
  void StopTransferJobs();

  // ---- Members ----
  std::map<int, talk_base::scoped_refptr<webrtc::PeerConnectionInterface>> peerConnections_;
  std::map<int, int> peerChannels_;
  // Signalling thread only.
  std::map<std::string, talk_base::scoped_refptr<webrtc::MediaStreamInterface>> localStreams_;
  // Main thread only.
  std::deque<PendingPeerMessage> pendingPeerMessages_;
  talk_base::scoped_refptr<webrtc::PeerConnectionFactory> peerConnectionFactory_;
  std::unique_ptr<quvo::signalling::PeerConnectionClient> peerConnectionClient_;
  quvo::bridge::WebSocketInterface* webSocketInterface_;
  // Written on the main thread, read on the engine's and device's threads.
  std::atomic<cricket::VoeWrapper*> voeWrapper_{nullptr};
  // Built once, on the signalling thread, for the first connection.
  webrtc::PeerConnectionInterface::IceServers iceServers_;
  webrtc::PeerConnectionInterface::IceServer iceServer_;
  // From the setting "ice.local_addresses" (ICE then gathers only from the
  // listed addresses); null: the machine's interfaces. Signalling thread.
  talk_base::scoped_refptr<webrtc::PortAllocatorFactoryInterface> portAllocatorFactory_;
  std::string signallingServerHost_;
  std::unique_ptr<talk_base::Thread> signallingThread_;
  std::unique_ptr<talk_base::Thread> workerThread_;
  std::unique_ptr<webrtc::RWLockWrapper> peerConnectionsLock_;
  std::unique_ptr<webrtc::RWLockWrapper> peerChannelsLock_;
  std::unique_ptr<webrtc::RWLockWrapper> transferLock_;
  // Backing tracks, takes and transfers (guarded by transferLock_).
  // Every take upload of the run, each its own job's observer: kept until
  // the object goes, as a job may report after its session was left.
  std::vector<std::shared_ptr<TakeUploadReports>> takeUploads_;
  // Counts the sessions left: take ids start again at 1 in every session,
  // so an upload's report is the page's only while this has not moved on.
  uint64_t takeSession_ = 0;
  quvo::bridge::BackingTrackMap backingTracks_;
  std::atomic<bool> backingTracksAdded_{false};
  int pendingDownloads_ = 0;
  // Counts the batches of downloads; moved on by each batch and by leaving.
  uint64_t downloadGeneration_ = 0;
  // The current batch's reports (main thread); its job is stopped before
  // it is replaced or freed.
  std::shared_ptr<TrackDownloadReports> trackDownloadReports_;
  std::atomic<SessionState> sessionState_{kNoSession};
  // See signallingGeneration(); moved on on the main thread, read where a
  // message is made (the signalling thread).
  std::atomic<uint64_t> signallingGeneration_{0};
  // A reset was asked for by the page and the device has not reported its
  // initialisation since (read on the device's thread).
  std::atomic<bool> audioDeviceResetRequested_{false};
  // The page was last told that no sound card works (any thread), and how
  // many times it was told (a device operation that failed without its own
  // report is reported by the caller).
  std::atomic<bool> audioDeviceFailed_{false};
  std::atomic<unsigned> audioDeviceFailureReports_{0};
  MainWindow* mainWnd_;

  // Each connection's observer, by peer for the current connection (guarded
  // by peerConnectionsLock_); all of them are kept until the object goes.
  std::map<int, SinglePeerConnectionObserver*> peerObservers_;
  std::vector<std::unique_ptr<SinglePeerConnectionObserver>> connectionObservers_;
  // Peers whose connection is being made (signalling thread).
  std::multiset<int> peersBeingConnected_;
  // Counts the runs of DeleteAllPeerConnections (signalling thread). The kit
  // lets other calls in while it makes a connection: one whose making spans
  // a run belongs to a session that was left, and is closed, not kept.
  std::atomic<uint64_t> connectionClearings_{0};
  // Failed offers or answers in a row, by peer (signalling thread).
  std::map<int, int> createSdpFailures_;
  // Peers whose connecting is under way, each with the number of its
  // attempt (guarded by peerConnectionsLock_).
  std::map<int, uint64_t> connectAttempts_;
  uint64_t connectAttemptCount_ = 0;
  // A delayed device reset is waiting (main thread): later requests join it.
  bool audioDeviceResetPending_ = false;
  // Live transfer jobs; Close stops and joins them.
  std::mutex transferJobsLock_;
  std::vector<std::unique_ptr<quvo::utilities::FtpTransferJob>> transferJobs_;
  // Uploads log reports off the main thread; started on first use.
  std::unique_ptr<talk_base::Thread> reportThread_;
  std::atomic<bool> closing_{false};
  // The factory could not be made (main thread): the next session start
  // fetches the shared voice engine again.
  bool factoryFailed_ = false;
};

}  // namespace quvo::app
