#include "bridge/websocket_interface.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "bridge/text_formats.h"
#include "common/utilities.h"
#include "platform/settings.h"

namespace quvo::bridge {

using quvo::logging::Log;

namespace {

// Per-session data of the table; the bridge keeps its own per-connection
// state, so these bytes are unused.
constexpr size_t kHttpSessionBytes = 4;
constexpr size_t kQuvoSessionBytes = 8;
constexpr size_t kRnckSessionBytes = 32;
// Receive chunk of the main protocol: a longer message arrives in several
// receive callbacks and is put together again before it is read.
constexpr size_t kQuvoReceiveBuffer = 4096;
// Bytes read from a socket per pass, and non-blocking passes per service call,
// so that a burst from the page is read within one service interval.
constexpr unsigned int kServeBufferBytes = 64 * 1024;
constexpr int kPassesPerService = 16;

// The version text of the HTTP answer: "X" until the first successful read,
// then the last value read. Service thread only.
std::string& VersionText() {
  static std::string text = "X";
  return text;
}

// libwebsockets' own log lines go to the log file. Its notices ("Sending
// Message" for every write) are kept at Debug so they stay out of the file
// unless the page asks for debug records.
void EmitLwsLog(int level, const char* line) {
  std::string text = line ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  quvo::logging::severity severity = quvo::logging::Debug;
  if (level & LLL_ERR) {
    severity = quvo::logging::Error;
  } else if (level & LLL_WARN) {
    severity = quvo::logging::Warning;
  }
  Log(severity, "libwebsockets: " + text, FILLOG);
}

std::optional<std::string> HeaderValue(lws* wsi, lws_token_indexes token) {
  int length = lws_hdr_total_length(wsi, token);
  if (length <= 0) return std::nullopt;
  std::string value(static_cast<size_t>(length) + 1, '\0');
  int copied = lws_hdr_copy(wsi, value.data(), length + 1, token);
  if (copied < 0) return std::nullopt;
  value.resize(static_cast<size_t>(copied));
  return value;
}

// Prints the request's headers to the standard error stream, each value on
// its line as the log file would hold it (any local process may send them,
// to the terminal of the user). Cookies and credentials are not printed.
void DumpHandshakeHeaders(lws* wsi) {
  for (int n = 0; n < WSI_TOKEN_COUNT; ++n) {
    auto token = static_cast<lws_token_indexes>(n);
    if (lws_hdr_total_length(wsi, token) <= 0) continue;
    const unsigned char* name = lws_token_to_string(token);
    if (!name) continue;
    char buffer[1024];
    if (lws_hdr_copy(wsi, buffer, sizeof(buffer), token) < 0) std::strcpy(buffer, "(too long)");
    if (token == WSI_TOKEN_HTTP_COOKIE || token == WSI_TOKEN_HTTP_AUTHORIZATION) std::strcpy(buffer, "(hidden)");
    std::fprintf(stderr, "    %s = %s\n", reinterpret_cast<const char*>(name),
                 quvo::logging::OneLineRecordText(buffer).c_str());
  }
}

// Binds the port the way the server will, to report a taken port clearly
// (libwebsockets only fails, and keeps a little memory when it does).
bool PortIsFree(int port, std::string* reason) {
  if (port == 0) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // let the server try and fail on its own
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (!free) *reason = std::strerror(errno);
  ::close(fd);
  return free;
}

// True when the accepted socket's own address is on loopback (127.0.0.0/8,
// ::1, or 127.x mapped into IPv6).
bool AcceptedOnLoopback(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  if (local.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (local.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

WebSocketInterface* FromWsi(lws* wsi) {
  lws_context* context = lws_get_context(wsi);
  return context ? static_cast<WebSocketInterface*>(lws_context_user(context)) : nullptr;
}

}  // namespace

struct WebSocketInterface::Callbacks {
  static int HttpOnly(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    WebSocketInterface* self = FromWsi(wsi);
    if (!self) return 0;
    switch (reason) {
      case LWS_CALLBACK_HTTP:
        return self->OnHttpRequest(wsi, len);
      case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
        // The listener is on loopback; this keeps any other way in shut.
        const int fd = static_cast<int>(reinterpret_cast<intptr_t>(in));
        if (AcceptedOnLoopback(fd)) return 0;
        Log(quvo::logging::Warning, "WebSocketInterface: refused a connection to a non-loopback address", FILLOG);
        return 1;
      }
      case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return self->FilterConnection(wsi, false) ? 0 : 1;
      case LWS_CALLBACK_WSI_CREATE:
        self->OnAccepted(wsi);
        return 0;
      case LWS_CALLBACK_WSI_DESTROY:
        self->OnDestroyed(wsi);
        return 0;
      default:
        return 0;
    }
  }

  static int Quvo(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    WebSocketInterface* self = FromWsi(wsi);
    if (!self) return 0;
    switch (reason) {
      case LWS_CALLBACK_ESTABLISHED:
        self->OnQuvoEstablished(wsi);
        return 0;
      case LWS_CALLBACK_CLOSED:
        self->OnQuvoClosed(wsi);
        return 0;
      case LWS_CALLBACK_RECEIVE:
        self->OnQuvoReceive(wsi, static_cast<const char*>(in), len);
        return 0;
      case LWS_CALLBACK_SERVER_WRITEABLE:
        return self->WritePendingMessages(wsi);
      case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return self->FilterConnection(wsi, true) ? 0 : 1;
      case LWS_CALLBACK_PROTOCOL_DESTROY:
        lwsl_notice("mirror protocol cleaning up\n");
        return 0;
      default:
        return 0;
    }
  }

  static int Rnck(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
    WebSocketInterface* self = FromWsi(wsi);
    if (!self) return 0;
    switch (reason) {
      case LWS_CALLBACK_ESTABLISHED:
        Log(quvo::logging::Info,
            "WebsocketInterface: callback_rnck_protocol() - The website asks whether the client is running.",
            FILLOG);
        self->OnCheckEstablished(wsi);
        return 0;
      case LWS_CALLBACK_CLOSED:
        self->OnCheckClosed(wsi);
        Log(quvo::logging::Info,
            "WebSocketInterface: callback_rnck_protocol() - The website gets the answer that the client is now "
            "running.",
            FILLOG);
        return 0;
      case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        return self->FilterConnection(wsi, false) ? 0 : 1;
      default:
        return 0;
    }
  }
};

namespace {

const lws_protocols kProtocols[] = {
    {"http-only", &WebSocketInterface::Callbacks::HttpOnly, kHttpSessionBytes, 0, 0, nullptr, 0},
    {"quvo-protocol", &WebSocketInterface::Callbacks::Quvo, kQuvoSessionBytes, kQuvoReceiveBuffer, 0, nullptr, 0},
    {"rnck-protocol", &WebSocketInterface::Callbacks::Rnck, kRnckSessionBytes, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

WebSocketInterface::Options WebSocketInterface::OptionsFromSettings() {
  auto settings = quvo::platform::Settings::Load();
  Options options;
  options.port = settings.GetInt("bridge.port", kDefaultPort);
  if (auto origins = settings.Get("bridge.allowed_origins")) {
    options.allowedOrigins = OriginPolicy::ParseList(*origins);
  } else {
    // Without a setting the service's own page may connect: the origin of
    // its web address.
    std::string origin = OriginPolicy::OriginOf(quvo::utilities::ServiceWebAddress());
    if (!origin.empty()) options.allowedOrigins.push_back(origin);
  }
  return options;
}

WebSocketInterface* WebSocketInterface::Instance() {
  // Never destroyed: the logger may call the bridge until the process ends.
  alignas(WebSocketInterface) static unsigned char storage[sizeof(WebSocketInterface)];
  static WebSocketInterface* instance = ::new (storage) WebSocketInterface();
  return instance;
}

WebSocketInterface::WebSocketInterface() : queue_(kMaxQueuedWithoutPage) { ClearLoginData(login_); }

WebSocketInterface::~WebSocketInterface() { Stop(); }

void WebSocketInterface::RegisterObserver(WebSocketInterfaceObserver* observer) { observer_ = observer; }

int WebSocketInterface::Start() { return Start(OptionsFromSettings(), nullptr); }

int WebSocketInterface::Start(const Options& options, talk_base::Thread* thread) {
  if (started_.load()) return 0;
  talk_base::Thread* serviceThread = thread ? thread : talk_base::Thread::Current();
  if (!serviceThread || options.port < 0 || options.port > 65535) {
    Log(quvo::logging::Error, "Failed to start WebSocketInterface!", FILLOG);
    return -1;
  }
  std::string reason;
  if (!PortIsFree(options.port, &reason)) {
    Log(quvo::logging::Error,
        "WebSocketInterface: cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + reason, FILLOG);
    Log(quvo::logging::Error, "Failed to start WebSocketInterface!", FILLOG);
    return -1;
  }
  originPolicy_ = OriginPolicy(options.allowedOrigins);
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, &EmitLwsLog);

  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = options.port;
  info.iface = "127.0.0.1";
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  // With IPv6 on, libwebsockets makes a dual-stack socket on every address
  // whatever the interface says; IPv4 alone binds to 127.0.0.1 as asked.
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  info.user = this;
  info.pt_serv_buf_size = kServeBufferBytes;
  info.fd_limit_per_thread = kMaxConnections;
  // Until its request is whole a connection holds a header table and a place
  // in the table (libwebsockets' own default is 10 s).
  info.timeout_secs_ah_idle = kHandshakeSeconds;
  context_ = lws_create_context(&info);
  if (!context_) {
    Log(quvo::logging::Error, "Failed to start WebSocketInterface!", FILLOG);
    return -1;
  }
  lws_vhost* vhost = lws_get_vhost_by_name(context_, "default");
  port_.store(vhost ? lws_get_vhost_listen_port(vhost) : options.port);
  thread_.store(serviceThread);
  writeRequestPosted_.store(false);
  started_.store(true);
  serviceThread->Post(this, kServiceMessage);
  serviceThread->Post(this, kInputLevelsMessage);
  return 0;
}

void WebSocketInterface::Stop() {
  talk_base::Thread* serviceThread = thread_.load();
  if (serviceThread && !serviceThread->IsCurrent()) {
    serviceThread->Send(this, kStopMessage);
    // A service thread that no longer runs did not take the message; nothing
    // services the context then, so it is safe to finish here.
    if (!context_ && !started_.load()) return;
  }
  StopOnServiceThread();
}

void WebSocketInterface::StopOnServiceThread() {
  started_.store(false);
  talk_base::Thread* serviceThread = thread_.load();
  if (serviceThread) serviceThread->Clear(this);
  if (context_) {
    // Closing the open connections runs their close callbacks here; with
    // started cleared they only end the in-session flag.
    lws_context_destroy(context_);
    context_ = nullptr;
  }
  connections_.clear();
  open_.clear();
  handshaking_.clear();
  replyTo_ = nullptr;
  UpdateQueueBound();
  port_.store(-1);
  writeRequestPosted_.store(false);
  // Senders stop posting to the thread, which may end after this.
  thread_.store(nullptr);
}

void WebSocketInterface::OnMessage(talk_base::Message* msg) {
  if (!msg) return;
  switch (msg->message_id) {
    case kStopMessage:
      StopOnServiceThread();
      return;
    case kWriteRequestMessage:
      writeRequestPosted_.store(false);
      if (started_.load()) Service();
      return;
    case kServiceMessage:
    case kInputLevelsMessage:
      break;
    default:
      return;
  }
  if (!started_.load()) return;
  if (msg->message_id == kServiceMessage) {
    Service();
  } else if (context_ && inSession_.load()) {
    SendInputLevels();
  }
  if (!started_.load()) return;  // an observer stopped the server
  talk_base::Thread* current = talk_base::Thread::Current();
  if (current) current->PostDelayed(serviceIntervalMs_, this, msg->message_id);
}

void WebSocketInterface::Service() {
  if (!context_ || !started_.load()) return;
  DistributeQueued();
  for (int pass = 0; pass < kPassesPerService && context_; ++pass) {
    // Before every pass, so that a connection the last pass accepted has this
    // one to read the handshake that a browser sends as soon as it connects.
    CloseOldestHandshakes();
    // -1: poll without waiting; 0 would block until a socket event.
    lws_service(context_, -1);
  }
  if (!loginDelivered_.load() && IsLoginDataComplete(login_) && observer_) {
    // The connection that sent the last login command owns the session.
    sessionOwner_ = loginSender_;
    observer_->OnLoginDataAvailable(login_.host, login_.port, login_.userId, login_.sessionId);
    BeginSession();
    loginDelivered_.store(true);
  }
}

void WebSocketInterface::BeginSession() {
  if (inSession_.load()) return;
  inSession_.store(true);
  // A start that failed leaves no session: the status and the levels say so
  // until the page logs in again.
  if (observer_ && observer_->OnStartSession(0) == kSessionNotStarted) inSession_.store(false);
}

void WebSocketInterface::OnConnectionClosed() {
  if (loginDelivered_.load() && started_.load()) {
    if (observer_) observer_->OnLeaveSession();
    ClearLoginData(login_);
    loginDelivered_.store(false);
    inSession_.store(false);
    loginSender_ = 0;
    sessionOwner_ = 0;
  } else {
    inSession_.store(false);
  }
}

// ---- libwebsockets callbacks (service thread) ----

int WebSocketInterface::OnHttpRequest(lws* wsi, size_t uriLength) {
  DumpHandshakeHeaders(wsi);
  if (uriLength < 1) {
    lws_return_http_status(wsi, HTTP_STATUS_BAD_REQUEST, nullptr);
    return -1;
  }
  // A POST is left unanswered.
  if (lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0) return 0;

  std::string version;
  if (quvo::utilities::GetClientVersion(version)) VersionText() = version;
  std::string answer = FormatHttpAnswer(FormatVersionScript(VersionText(), inSession_.load()));
  std::vector<unsigned char> buffer(LWS_PRE + answer.size());
  std::memcpy(buffer.data() + LWS_PRE, answer.data(), answer.size());
  int written = lws_write(wsi, buffer.data() + LWS_PRE, answer.size(), LWS_WRITE_HTTP);
  // HTTP/1.0 answer: the connection closes after it.
  return written != 0 ? -1 : 0;
}

bool WebSocketInterface::FilterConnection(lws* wsi, bool dumpHeaders) {
  if (dumpHeaders) DumpHandshakeHeaders(wsi);
  std::optional<std::string> origin = HeaderValue(wsi, WSI_TOKEN_ORIGIN);
  if (originPolicy_.IsAllowed(origin)) return true;
  Log(quvo::logging::Warning,
      "WebSocketInterface: refused a WebSocket connection from the origin '" + ConvertToUtf8(*origin) + "'",
      FILLOG);
  return false;
}

// ---- senders (any thread) ----

void WebSocketInterface::SendConsoleLog(const std::string& text) { Enqueue("CONLOG:" + ConvertToUtf8(text)); }

void WebSocketInterface::SendPeerConnected(int peerId) { Enqueue("CONNUP:" + std::to_string(peerId)); }

void WebSocketInterface::SendPeerDisconnected(int peerId) { Enqueue("CONNDN:" + std::to_string(peerId)); }

void WebSocketInterface::SendSignallingError(const std::string& text) { Enqueue("SIGERR:" + ConvertToUtf8(text)); }

void WebSocketInterface::SendInputLevels() {
  int first = 0, second = 0;
  if (observer_) observer_->GetInputLevels(first, second);
  Enqueue("VOLLVL:" + std::to_string(first) + "," + std::to_string(second));
}

void WebSocketInterface::SendDriverNames(int selected, const std::vector<webrtc::DriverEntry>& drivers) {
  Enqueue(FormatDriverNames(selected, drivers));
}

void WebSocketInterface::SendChannelNames(const std::map<int, std::string>& inputs,
                                          const std::map<int, std::string>& outputs) {
  Enqueue(FormatChannelNames(inputs, outputs));
}

void WebSocketInterface::SendJSONMessage(const std::string& type, const std::string& code,
                                         const std::string& message) {
  Enqueue(FormatJsonEnvelope(type, code, message));
}

void WebSocketInterface::OnLog(quvo::logging::severity level, const std::string& message, std::string code) {
  std::string type;
  if (code == CNSLOG) {
    type = "console";
  } else if (level == quvo::logging::Warning) {
    type = "warning";
  } else if (level == quvo::logging::Error) {
    type = "error";
  } else {
    type = "info";
  }
  SendJSONMessage(type, code, message);
}

}  // namespace quvo::bridge
