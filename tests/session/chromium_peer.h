#pragma once
// Headless Chromium as a WebRTC peer of ours, inside a network namespace of
// the test's own (browsers ignore loopback for WebRTC): a veth pair with
// 192.0.2.1/24 and 192.0.2.2/24, lo up. A small HTTP relay in the same
// namespace serves the page and carries offer, answer and candidates.
// Chromium offers with its fake microphone (a 440 Hz tone file) and reports
// its inbound audio statistics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <optional>
#include <thread>

#include "pc_observers.h"
#include "session/peer_connection_factory.h"
#include "tests/support/test_support.h"

namespace bm::test {

inline constexpr char kBrowserAddress[] = "192.0.2.2";
inline constexpr char kOurAddress[] = "192.0.2.1";

inline bool Run(const std::vector<std::string>& argv) {
  ChildProcess p;
  if (!p.Start(argv)) return false;
  auto status = p.Wait(10s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

inline std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// A named network namespace with lo up and a veth pair inside it; removed on
// destruction.
class NetworkNamespace {
 public:
  bool Create(std::string* why) {
    name_ = "bm-pc-" + std::to_string(::getpid());
    if (!Run({"ip", "netns", "add", name_})) {
      *why = "cannot create a network namespace (ip netns add failed)";
      name_.clear();
      return false;
    }
    bool ok = Run({"ip", "-n", name_, "link", "set", "lo", "up"}) &&
              Run({"ip", "-n", name_, "link", "add", "bmveth0", "type", "veth", "peer", "name", "bmveth1"}) &&
              Run({"ip", "-n", name_, "addr", "add", std::string(kOurAddress) + "/24", "dev", "bmveth0"}) &&
              Run({"ip", "-n", name_, "addr", "add", std::string(kBrowserAddress) + "/24", "dev", "bmveth1"}) &&
              Run({"ip", "-n", name_, "link", "set", "bmveth0", "up"}) &&
              Run({"ip", "-n", name_, "link", "set", "bmveth1", "up"});
    if (!ok) *why = "cannot set up lo and the veth pair in the namespace";
    return ok;
  }
  ~NetworkNamespace() {
    if (!name_.empty()) Run({"ip", "netns", "del", name_});
  }
  const std::string& name() const { return name_; }
  // Moves the calling thread into the namespace.
  bool Enter() {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string name_;
};

// 2 s of a 440 Hz tone, 48 kHz mono 16-bit WAV (Chromium loops it).
inline void WriteToneWav(const std::string& path) {
  const int rate = 48000, samples = rate * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + samples * 2);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(samples * 2);
  for (int i = 0; i < samples; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / rate))));
}

inline constexpr char kPage[] = R"(<!doctype html><html><body><script>
async function post(path, value) {
  await fetch(path, {method: 'POST', body: JSON.stringify(value)});
}
(async () => {
  try {
    const pc = new RTCPeerConnection({iceServers: []});
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    stream.getTracks().forEach(t => pc.addTrack(t, stream));
    pc.onicecandidate = e => {
      if (e.candidate && e.candidate.candidate)
        post('/browser', {sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex,
                          candidate: e.candidate.candidate});
    };
    pc.ontrack = e => {
      const audio = new Audio();
      audio.srcObject = e.streams[0];
      audio.play().catch(err => console.log('play: ' + err));
    };
    pc.oniceconnectionstatechange = () => console.log('ice: ' + pc.iceConnectionState);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await post('/browser', {type: 'offer', sdp: offer.sdp});
    setInterval(async () => {
      const r = await fetch('/client');
      if (r.status !== 200) return;
      const m = await r.json();
      if (m.type === 'answer') await pc.setRemoteDescription(m);
      else await pc.addIceCandidate(m);
    }, 30);
    setInterval(async () => {
      const stats = await pc.getStats();
      let report = {state: pc.iceConnectionState};
      stats.forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') {
          report.packetsReceived = s.packetsReceived || 0;
          report.audioLevel = s.audioLevel || 0;
          report.totalAudioEnergy = s.totalAudioEnergy || 0;
        }
      });
      post('/report', report);
    }, 300);
  } catch (err) {
    console.log('page error: ' + err);
    post('/report', {error: String(err)});
  }
})();
</script></body></html>)";

// The test relay: serves the page, takes the browser's messages and hands it
// ours. One connection at a time, each closed after its response.
class Relay {
 public:
  ~Relay() { Stop(); }

  // Binds in the calling thread's namespace.
  bool Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kOurAddress, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return false;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

  void SendToBrowser(const Json::Value& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    toBrowser_.push_back(Json::writeString(Json::StreamWriterBuilder(), message));
  }
  // The browser's next message, if any.
  std::optional<Json::Value> NextFromBrowser() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fromBrowser_.empty()) return std::nullopt;
    Json::Value v = fromBrowser_.front();
    fromBrowser_.pop_front();
    return v;
  }
  Json::Value LastReport() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReport_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string request;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    while (request.size() < (1 << 20)) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = request.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          size_t at = request.find("Content-Length: ");
          if (at != std::string::npos && at < headerEnd) contentLength = std::stoul(request.substr(at + 16));
        }
      }
      if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + contentLength) break;
    }
    if (headerEnd == std::string::npos) return;
    std::string line = request.substr(0, request.find("\r\n"));
    std::string body = request.substr(headerEnd + 4, contentLength);
    if (line.rfind("GET / ", 0) == 0) {
      Respond(c, 200, "text/html", kPage);
    } else if (line.rfind("GET /client ", 0) == 0) {
      std::string next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!toBrowser_.empty()) {
          next = toBrowser_.front();
          toBrowser_.pop_front();
        }
      }
      Respond(c, next.empty() ? 204 : 200, "application/json", next);
    } else if (line.rfind("POST /browser ", 0) == 0 || line.rfind("POST /report ", 0) == 0) {
      Json::Value value;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
      if (reader->parse(body.data(), body.data() + body.size(), &value, &errors)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (line.rfind("POST /browser ", 0) == 0) {
          fromBrowser_.push_back(value);
        } else {
          lastReport_ = value;
        }
      }
      Respond(c, 200, "text/plain", "");
    } else {
      Respond(c, 404, "text/plain", "");
    }
  }

  static void Respond(int c, int status, const std::string& type, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " X") +
                       "\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
                       std::to_string(status == 204 ? 0 : body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string all = head + (status == 204 ? "" : body);
    ::send(c, all.data(), all.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::string> toBrowser_;
  std::deque<Json::Value> fromBrowser_;
  Json::Value lastReport_;
};

// Forwards our candidates to the browser through the relay.
class BrowserFacingObserver : public RecordingObserver {
 public:
  Relay* relay = nullptr;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    candidate->ToString(&line);
    Json::Value m;
    m["sdpMid"] = candidate->sdp_mid();
    m["sdpMLineIndex"] = candidate->sdp_mline_index();
    m["candidate"] = line;
    relay->SendToBrowser(m);
  }
};

// Starts the relay and makes the peer-connection factory inside the
// namespace, so that the relay's socket and the factory's threads live
// there. Null when either fails.
inline talk_base::scoped_refptr<webrtc::PeerConnectionFactory> StartInNamespace(NetworkNamespace& netns, Relay& relay,
                                                                                 talk_base::Thread& worker,
                                                                                 talk_base::Thread& signaling) {
  talk_base::scoped_refptr<webrtc::PeerConnectionFactory> factory;
  std::thread([&] {
    if (netns.Enter() && relay.Start())
      factory = webrtc::CreatePeerConnectionFactory(&worker, &signaling, nullptr, nullptr, nullptr);
  }).join();
  return factory;
}

// Our connection to the browser (peer 11, DTLS-SRTP), with a local audio
// stream as the session controller gives it. Null when refused.
inline talk_base::scoped_refptr<webrtc::PeerConnectionInterface> ConnectionToBrowser(
    webrtc::PeerConnectionFactory* factory, BrowserFacingObserver* observer) {
  webrtc::FakeConstraints constraints;
  constraints.AddOptional(webrtc::MediaConstraintsInterface::kEnableDtlsSrtp, "true");
  auto pc = factory->CreatePeerConnection(11, {}, &constraints, nullptr, observer);
  if (pc && !AddLocalAudio(factory, pc.get())) pc = nullptr;
  return pc;
}

// Applies one message of the browser to our connection: an offer is set
// and answered (the answer goes back through the relay), a candidate is
// added (TCP candidates are refused; the UDP ones suffice). *answered
// becomes true once an answer went out.
inline ::testing::AssertionResult ApplyBrowserMessage(webrtc::PeerConnectionInterface* pc, Relay& relay,
                                                      const Json::Value& m, bool* answered) {
  if (m["type"].asString() == "offer") {
    if (!SetRemoteAndWait(pc, "offer", m["sdp"].asString()))
      return ::testing::AssertionFailure() << "offer refused: " << m["sdp"].asString();
    std::string error;
    const std::string sdp = CreateAndSetLocal(pc, false, &error);
    if (sdp.empty()) return ::testing::AssertionFailure() << "no answer: " << error;
    Json::Value answer;
    answer["type"] = "answer";
    answer["sdp"] = sdp;
    relay.SendToBrowser(answer);
    *answered = true;
  } else if (m.isMember("candidate")) {
    std::unique_ptr<webrtc::IceCandidateInterface> c(webrtc::CreateIceCandidate(
        m["sdpMid"].asString(), m["sdpMLineIndex"].asInt(), m["candidate"].asString()));
    if (c) pc->AddIceCandidate(c.get());
  }
  return ::testing::AssertionSuccess();
}

// The browser and its helper processes (one process group), on the page of
// the relay; all of them are ended and reaped on destruction.
class Browser {
 public:
  ~Browser() {
    pid_t group = process_.pid();
    if (group > 1) ::kill(-group, SIGKILL);
    process_.Stop();
    // Helpers orphaned by the browser came to us (subreaper): reap them.
    if (group > 1) {
      while (::waitpid(-group, nullptr, 0) > 0) {
      }
    }
  }
  bool Start(const std::string& chromium, const NetworkNamespace& netns, const std::string& dir,
             const std::string& tone, int relayPort) {
    // Orphaned browser helpers become our children, so that we can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string url = "http://" + std::string(kOurAddress) + ":" + std::to_string(relayPort) + "/";
    log_ = dir + "/chromium.log";
    return process_.Start({"ip", "netns", "exec", netns.name(), chromium, "--headless", "--no-sandbox",
                           "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--user-data-dir=" + dir + "/profile",
                           "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                           "--use-file-for-fake-audio-capture=" + tone,
                           "--autoplay-policy=no-user-gesture-required",
                           "--disable-features=WebRtcHideLocalIpsWithMdns",
                           "--unsafely-treat-insecure-origin-as-secure=" + url.substr(0, url.size() - 1),
                           "--enable-logging=stderr", "--v=0", url},
                          {}, log_);
  }
  std::string Log() const { return ReadFile(log_).substr(0, 4000); }

 private:
  ChildProcess process_;
  std::string log_;
};

}  // namespace bm::test
