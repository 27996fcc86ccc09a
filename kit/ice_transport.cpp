/*
 * Wraps a libnice agent with a single stream and a single component (component 1) and turns its
 * GLib signals into IceTransportObserver calls. The constructor builds the agent in the worker
 * thread's GLib context, registers static thunks with this as user data and attaches the receive
 * callback; if any step fails, agent_ stays null and every method returns early. StartGathering
 * resolves named STUN and TURN hosts asynchronously and starts gathering only afterwards.
 * Component state changes go through SetState, which also moves the batched-receive registration.
 * The destructor cancels look-ups and detaches callbacks before the stream and the agent go.
 */
#include "kit/ice_transport.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <nice/agent.h>

#include <functional>

#include "common/logging.h"
#include "kit/batched_receive.h"
#include "kit/thread.h"
#include "platform/descriptors.h"

namespace cricket {
namespace {

// Accepts only IPv4 or IPv6 literals; 16 bytes holds either binary form. A host name fails both
// parses and goes to the resolver.
bool IsNumeric(const std::string& address) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 || inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

void LogInfo(const std::string& text) { quvo::logging::Log(quvo::logging::Info, "IceTransport::" + text, FILLOG); }
void LogWarning(const std::string& text) {
  quvo::logging::Log(quvo::logging::Warning, "IceTransport::" + text, FILLOG);
}

}  // namespace

const char* IceTransportStateName(IceTransportState state) {
  switch (state) {
    case IceTransportState::kNew: return "new";
    case IceTransportState::kChecking: return "checking";
    case IceTransportState::kConnected: return "connected";
    case IceTransportState::kFailed: return "failed";
    case IceTransportState::kDisconnected: return "disconnected";
    case IceTransportState::kClosed: return "closed";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

IceTransport::IceTransport(talk_base::Thread* thread, PortAllocator allocator, IceTransportObserver* observer)
    : thread_(thread), allocator_(std::move(allocator)), observer_(observer) {
  // GLib ends the process when it cannot get a descriptor (the agent's
  // wake-up inside libnice), so that is never tried near the limit.
  const long free = quvo::platform::FreeDescriptors();
  // -1 means the count is unknown, and construction goes ahead.
  if (free != -1 && free < quvo::platform::kSpareDescriptors) {
    LogWarning("IceTransport() - Only " + std::to_string(free) +
               " file descriptors are left below the process's limit: no ICE agent is made");
    // agent_ stays null, so ok() is false and every other method returns early.
    return;
  }
  agent_ = nice_agent_new_full(thread_->context(), NICE_COMPATIBILITY_RFC5245,
                               static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                            NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent_) return;
  // No UPnP (it sends multicast off the machine) and no ICE-TCP: media goes
  // over UDP.
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  for (const std::string& address : allocator_.local_addresses) {
    NiceAddress addr;
    if (nice_address_set_from_string(&addr, address.c_str())) {
      nice_agent_add_local_address(agent_, &addr);
    } else {
      LogWarning("IceTransport() - Ignoring local address " + address);
    }
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  // libnice returns stream id 0 on failure; the agent is dropped so that ok() reports false.
  if (stream_ == 0) {
    g_object_unref(agent_);
    agent_ = nullptr;
    return;
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  // When the credentials cannot be read, ufrag_ and pwd_ stay empty; g_free accepts null, so both
  // frees run either way.
  if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    ufrag_ = ufrag;
    pwd_ = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  // Each handler gets this as user data, and the destructor disconnects them all by that pointer.
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(OnCandidateThunk), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnGatheringDoneThunk), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnStateThunk), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(OnSelectedPairThunk), this);
  nice_agent_attach_recv(agent_, stream_, 1, thread_->context(),
                         reinterpret_cast<NiceAgentRecvFunc>(OnRecvThunk), this);
  // Made only when an agent exists, which is also the only case in which
  // ResolveAndConfigureServers runs.
  cancellable_ = g_cancellable_new();
}

IceTransport::~IceTransport() {
  if (cancellable_) {
    // Cancelled first, so that look-up callbacks still queued find it cancelled and return without
    // touching this. Each look-up holds its own reference, so this unref does not free the object
    // under them.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (!agent_) return;
  // The batched socket belongs to the agent, so it is unregistered before the stream that owns it
  // is removed.
  if (batchedFd_ >= 0) talk_base::RemoveBatchedSocket(batchedFd_);
  // A null function detaches the receive callback. With the handlers disconnected next, no thunk
  // reaches this after destruction.
  nice_agent_attach_recv(agent_, stream_, 1, thread_->context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_remove_stream(agent_, stream_);
  g_object_unref(agent_);
}

void IceTransport::SetControlling(bool controlling) {
  if (agent_) g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

bool IceTransport::StartGathering() {
  if (!agent_) return false;
  if (gathering_) return true;
  gathering_ = true;
  ResolveAndConfigureServers();
  return true;
}

// Servers given by name are looked up first (asynchronously, in this thread's
// context); gathering starts when every look-up has ended. libnice takes one
// STUN server: the first usable one.
void IceTransport::ResolveAndConfigureServers() {
  // Counts the look-ups still running. It is shared with every Lookup because their callbacks
  // outlive this call.
  auto pending = std::make_shared<int>(0);
  // Runs once: from the look-up that brings the counter to zero, or at the end of this function
  // when no look-up was started.
  auto finish = [this]() {
    if (!nice_agent_gather_candidates(agent_, stream_)) LogWarning("StartGathering() - Gathering failed to start");
  };
  auto applyStun = [this](const std::string& ip, int port) {
    // The first STUN address to arrive wins. For example, when a named server is listed before a
    // numeric one, the numeric one is applied during the loop and the named one's later answer is
    // ignored.
    if (stunSet_) return;
    stunSet_ = true;
    g_object_set(agent_, "stun-server", ip.c_str(), "stun-server-port", static_cast<guint>(port), nullptr);
  };
  auto applyTurn = [this](const std::string& ip, const TurnServer& t) {
    // secure picks TLS whatever the transport; otherwise "tcp" gives TCP and any other value gives
    // UDP.
    NiceRelayType type = t.secure ? NICE_RELAY_TYPE_TURN_TLS
                                  : (t.transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
    nice_agent_set_relay_info(agent_, stream_, 1, ip.c_str(), t.port, t.username.c_str(), t.password.c_str(), type);
  };

  // Owned by the pending callback, which deletes it. It carries its own cancellable reference and
  // the shared counter so that it can run after this function has returned.
  struct Lookup {
    IceTransport* self;
    GCancellable* cancellable;
    std::shared_ptr<int> pending;
    std::function<void(const std::string&)> apply;
    std::function<void()> finish;
  };
  // Numeric hosts are applied at once and leave the counter alone; a name adds one to the counter
  // and starts an asynchronous look-up.
  auto lookUp = [&](const std::string& host, std::function<void(const std::string&)> apply) {
    if (IsNumeric(host)) {
      apply(host);
      return;
    }
    ++*pending;
    auto* lookup = new Lookup{this, G_CANCELLABLE(g_object_ref(cancellable_)), pending, std::move(apply), finish};
    // With this context pushed, GIO delivers the result in the worker's context; it is popped
    // right after the call.
    g_main_context_push_thread_default(thread_->context());
    g_resolver_lookup_by_name_async(
        g_resolver_get_default(), host.c_str(), cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Lookup> l(static_cast<Lookup*>(data));
          GError* error = nullptr;
          GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
          bool cancelled = g_cancellable_is_cancelled(l->cancellable);
          g_object_unref(l->cancellable);
          // A cancelled look-up returns without decrementing the counter, so finish never runs for
          // a destroyed transport.
          if (cancelled) {
            if (error) g_error_free(error);
            if (addresses) g_resolver_free_addresses(addresses);
            return;  // the transport is gone
          }
          if (addresses) {
            // IPv4 first: it reaches servers from every host candidate.
            GInetAddress* chosen = G_INET_ADDRESS(addresses->data);
            for (GList* a = addresses; a; a = a->next) {
              if (g_inet_address_get_family(G_INET_ADDRESS(a->data)) == G_SOCKET_FAMILY_IPV4) {
                chosen = G_INET_ADDRESS(a->data);
                break;
              }
            }
            gchar* text = g_inet_address_to_string(chosen);
            l->apply(text);
            g_free(text);
            g_resolver_free_addresses(addresses);
          } else {
            // A failed look-up is logged but still counts down below, so the other servers are
            // used and gathering still starts.
            LogWarning(std::string("StartGathering() - Server name look-up failed: ") +
                       (error ? error->message : "no address"));
          }
          if (error) g_error_free(error);
          if (--*l->pending == 0) l->finish();
        },
        lookup);
    g_main_context_pop_thread_default(thread_->context());
  };

  for (const StunServer& s : allocator_.stun_servers) {
    int port = s.port;
    // The port and the server are captured by value because the callbacks run after these loops
    // have ended.
    lookUp(s.address, [applyStun, port](const std::string& ip) { applyStun(ip, port); });
  }
  for (const TurnServer& t : allocator_.turn_servers) {
    lookUp(t.address, [applyTurn, t](const std::string& ip) { applyTurn(ip, t); });
  }
  if (*pending == 0) finish();
}

bool IceTransport::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!agent_) return false;
  // Returns false without an agent or when libnice refuses the credentials; the flag changes only
  // on success.
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) return false;
  remoteCredentialsSet_ = true;
  return true;
}

bool IceTransport::AddRemoteCandidate(const Candidate& candidate) {
  // The stream has a single UDP component, so only UDP candidates for component 1 can be used.
  if (!agent_ || candidate.component != 1 || candidate.protocol != "udp") return false;
  // libnice parses the attribute form, so the candidate is written back to SDP with the a= prefix.
  std::string line = "a=" + WriteCandidate(candidate);
  NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (!nc) {
    LogWarning("AddRemoteCandidate() - Candidate refused: " + candidate.address);
    return false;
  }
  GSList* list = g_slist_append(nullptr, nc);
  int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  // Freeing the list also frees the parsed candidate, on success and on failure alike.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // True only when libnice counted the candidate as added.
  return added > 0;
}

void IceTransport::SetRemoteGatheringDone() {
  if (agent_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

int IceTransport::Send(const uint8_t* data, size_t length) {
  if (!agent_) return -1;
  return nice_agent_send(agent_, stream_, 1, static_cast<guint>(length), reinterpret_cast<const gchar*>(data));
}

void IceTransport::SetState(IceTransportState state) {
  // Repeated states are dropped, so the log, the batched socket and the observer each see a change
  // once.
  if (state == state_) return;
  // Stored before UpdateBatchedSocket, which reads state_, and before the observer, so state()
  // already returns the new value inside OnIceStateChange.
  state_ = state;
  LogInfo(std::string("OnStateChange() - ICE state: ") + IceTransportStateName(state));
  UpdateBatchedSocket();
  observer_->OnIceStateChange(state);
}

void IceTransport::SetBatchedReceive(bool on) {
  // Takes effect at once while connected; otherwise it waits for the next change to kConnected.
  batchReceive_ = on;
  UpdateBatchedSocket();
}

// Only the selected pair's socket is batched, and only while connected:
// checks on other pairs, and the checks of a connection that is lost or
// being set up, are answered at once.
void IceTransport::UpdateBatchedSocket() {
  // The target stays -1 unless batching is on, the state is connected and a selected socket
  // exists.
  int fd = -1;
  if (agent_ && batchReceive_ && state_ == IceTransportState::kConnected) {
    if (GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1)) {
      fd = g_socket_get_fd(socket);
      // The returned socket reference is dropped here; the descriptor stays the agent's.
      g_object_unref(socket);
    }
  }
  // Example: while batched on fd 42, the selected pair moves to fd 45, so 42 is removed and 45 is
  // added. On leaving kConnected the target is -1 and 45 is removed.
  if (fd == batchedFd_) return;
  if (batchedFd_ >= 0) talk_base::RemoveBatchedSocket(batchedFd_);
  batchedFd_ = fd;
  if (batchedFd_ >= 0) talk_base::AddBatchedSocket(thread_->context(), batchedFd_);
}

void IceTransport::OnSelectedPairThunk(NiceAgent*, unsigned stream, unsigned component, void*, void*, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  // A new pair can sit on another socket, so the batched descriptor is worked out again.
  if (stream == t->stream_ && component == 1) t->UpdateBatchedSocket();
}

void IceTransport::OnCandidateThunk(NiceAgent* agent, void* candidate, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  auto* nc = static_cast<NiceCandidate*>(candidate);
  // Candidates for other streams or components, or over TCP, are dropped, which matches what
  // AddRemoteCandidate accepts.
  if (nc->stream_id != t->stream_ || nc->component_id != 1 || nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  // The candidate goes through its SDP line, so the observer gets the same Candidate type the
  // parser produces for remote candidates.
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, nc);
  if (!sdp) return;
  Candidate c;
  std::string error;
  bool ok = ParseCandidate(sdp, &c, &error);
  g_free(sdp);
  if (!ok) {
    LogWarning("OnCandidate() - " + error);
    return;
  }
  t->observer_->OnIceCandidate(c);
}

void IceTransport::OnGatheringDoneThunk(NiceAgent*, unsigned stream, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (stream == t->stream_) t->observer_->OnIceGatheringDone();
}

void IceTransport::OnStateThunk(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (stream != t->stream_ || component != 1) return;
  // Any libnice state not listed below, such as gathering, leaves the transport state as it is.
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      t->SetState(IceTransportState::kChecking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    // Connected and ready both map to kConnected; SetState ignores the second of the two.
    case NICE_COMPONENT_STATE_READY:
      t->SetState(IceTransportState::kConnected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      // Once connected, libnice fails the component when the peer's consent
      // expires: the peer stopped answering (it is gone or cut off). That is
      // a connection lost, not checks that never succeeded.
      t->SetState(t->state_ == IceTransportState::kConnected ? IceTransportState::kDisconnected
                                                               : IceTransportState::kFailed);
      break;
    case NICE_COMPONENT_STATE_DISCONNECTED:
      // Also the state before any check ran; only a connection that was up
      // can become disconnected.
      if (t->state_ == IceTransportState::kConnected || t->state_ == IceTransportState::kChecking)
        t->SetState(IceTransportState::kDisconnected);
      break;
    default:
      break;
  }
}

void IceTransport::OnRecvThunk(NiceAgent*, unsigned stream, unsigned component, unsigned length, char* data,
                               void* self) {
  auto* t = static_cast<IceTransport*>(self);
  // Empty datagrams never reach the observer.
  if (stream != t->stream_ || component != 1 || length == 0) return;
  // The socket's source, which is dispatching us: GLib takes a source that
  // may not recurse out of the poll set for each dispatch and puts it back,
  // waking its own loop twice per datagram. Nothing here runs the worker's
  // loop again from inside a callback, so recursion is harmless.
  if (GSource* source = g_main_current_source(); source != nullptr && !g_source_get_can_recurse(source)) {
    g_source_set_can_recurse(source, TRUE);
  }
  t->observer_->OnIcePacket(reinterpret_cast<const uint8_t*>(data), length);
}

}  // namespace cricket
