/*
 * A blocking WebSocket client and raw HTTP helper built on POSIX sockets. ConnectAddress opens the
 * TCP connection for both. The client writes the upgrade request, reads the reply headers into
 * in_, and leaves any later bytes there as frame data. Sending builds masked frames and writes
 * them with SendAll; receiving pulls bytes with ReadMore, cuts whole frames out of in_ with
 * TakeFrame and joins fragments in message_ until a frame with FIN arrives.
 */
#include "ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

namespace bm::test {

// Only numeric IPv4 or IPv6 addresses are accepted, tried in that order. There is no name lookup,
// so 'localhost' gives -1.
int ConnectAddress(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*v6);
  } else {
    return -1;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

namespace {

// Base64 with '=' padding: each group of three input bytes becomes four characters. So the 16-byte
// nonce gives six groups, or 24 characters, ending in ==.
std::string Base64(const unsigned char* data, size_t length) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t v = data[i] << 16;
    if (i + 1 < length) v |= data[i + 1] << 8;
    if (i + 2 < length) v |= data[i + 2];
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < length ? kTable[(v >> 6) & 63] : '=';
    out += i + 2 < length ? kTable[v & 63] : '=';
  }
  return out;
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::mt19937& Random() {
  // thread_local gives each thread its own generator, so clients on different threads need no
  // lock.
  thread_local std::mt19937 generator(std::random_device{}());
  return generator;
}

}  // namespace

RawReply HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawReply reply;
  int fd = ConnectAddress("127.0.0.1", port);
  if (fd < 0) return reply;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the read without marking the peer closed. Only a recv of zero
    // or less sets closedByPeer.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      reply.closedByPeer = true;
      break;
    }
    reply.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool WsClient::Connect(int port, const std::string& protocol, const std::string& origin, std::string* response) {
  return ConnectTo("127.0.0.1", port, protocol, origin, response);
}

bool WsClient::StartHandshake(const std::string& address, int port, const std::string& protocol,
                              const std::string& origin) {
  fd_ = ConnectAddress(address, port);
  if (fd_ < 0) return false;
  unsigned char nonce[16];
  for (auto& b : nonce) b = static_cast<unsigned char>(Random()());
  // An IPv6 literal needs brackets in the Host header so its colons are not read as the port
  // separator.
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                        Base64(nonce, sizeof(nonce)) + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "\r\n";
  if (!SendAll(request)) return false;
  // Stored so that FinishHandshake can check the server echoed the same subprotocol.
  protocol_ = protocol;
  return true;
}

bool WsClient::ConnectTo(const std::string& address, int port, const std::string& protocol,
                         const std::string& origin, std::string* response) {
  return StartHandshake(address, port, protocol, origin) && FinishHandshake(std::chrono::seconds(10), response);
}

bool WsClient::FinishHandshake(std::chrono::milliseconds timeout, std::string* response) {
  if (fd_ < 0) return false;
  const std::string protocol = protocol_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  // Reads until the blank line that ends the headers. Bytes after it stay in in_, because frames
  // may arrive in the same read.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(deadline)) {
      if (response) *response = in_;
      ::close(fd_);
      fd_ = -1;
      return false;
    }
  }
  std::string headers = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  if (response) *response = headers;
  std::string lower = Lower(headers);
  // Compared in lower case. The reply must begin with HTTP/1.1 101 and, when a protocol was asked
  // for, contain a matching Sec-WebSocket-Protocol header.
  bool ok = lower.rfind("http/1.1 101", 0) == 0 &&
            (protocol.empty() || lower.find("sec-websocket-protocol: " + Lower(protocol)) != std::string::npos);
  // On refusal the socket is closed and fd_ is reset, so connected() then reports false.
  if (!ok) {
    ::close(fd_);
    fd_ = -1;
  }
  return ok;
}

bool WsClient::SendFragmented(const std::string& payload, size_t fragmentBytes, uint8_t opcode) {
  size_t offset = 0;
  bool first = true;
  // A do-while loop, so an empty payload still sends one frame with FIN set.
  do {
    size_t n = std::min(fragmentBytes, payload.size() - offset);
    bool fin = offset + n >= payload.size();
    // Only the first frame carries the opcode; the rest are continuation frames (opcode 0), and
    // FIN marks the last one.
    if (!SendFrame(first ? opcode : 0x0, fin, payload.substr(offset, n))) return false;
    offset += n;
    first = false;
  } while (offset < payload.size());
  return true;
}

bool WsClient::SendFrame(uint8_t opcode, bool fin, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  size_t length = payload.size();
  // Client frames always set the mask bit. Lengths under 126 fit in the second byte, and lengths
  // up to 65535 use 126 plus two big-endian bytes, so 300 gives FE 01 2C. Larger lengths use 127
  // plus eight bytes.
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t(length) >> shift) & 0xFF);
  }
  unsigned char mask[4];
  for (auto& b : mask) b = static_cast<unsigned char>(Random()());
  frame.append(reinterpret_cast<char*>(mask), 4);
  size_t start = frame.size();
  frame += payload;
  for (size_t i = 0; i < length; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return SendAll(frame);
}

std::optional<std::string> WsClient::Receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint8_t opcode;
    bool fin;
    std::string payload;
    while (TakeFrame(&opcode, &fin, &payload)) {
      switch (opcode) {
        case 0x8:  // close
          closedByPeer_ = true;
          return std::nullopt;
        case 0x9:  // ping
          // A ping is answered at once with a pong that carries the same payload.
          SendFrame(0xA, true, payload);
          break;
        case 0xA:
          break;
        default:
          // Text, binary and continuation frames all land here. message_ outlives the call, so a
          // message cut off by a timeout continues on the next Receive.
          message_ += payload;
          if (fin) {
            std::string out;
            out.swap(message_);
            return out;
          }
      }
    }
    if (fd_ < 0 || closedByPeer_) return std::nullopt;
    if (!ReadMore(deadline)) return std::nullopt;
  }
}

bool WsClient::WaitForClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closedByPeer_ && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait is at least 1 ms, so Receive never gets a zero or negative timeout; any message it
    // returns is dropped.
    Receive(std::max(left, std::chrono::milliseconds(1)));
  }
  return closedByPeer_;
}

void WsClient::Close() {
  if (fd_ < 0) return;
  if (!closedByPeer_) {
    std::string status("\x03\xE8", 2);  // 1000, normal closure
    // The wait gives the server up to two seconds to answer with its own close frame or EOF before
    // the socket is closed.
    SendFrame(0x8, true, status);
    WaitForClose(std::chrono::seconds(2));
  }
  ::close(fd_);
  fd_ = -1;
}

bool WsClient::SendAll(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may write only part of the buffer, so the loop continues from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool WsClient::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    closedByPeer_ = true;
    return false;
  }
  in_.append(buffer, static_cast<size_t>(n));
  return true;
}

// Returns false and leaves in_ untouched until a whole frame is buffered, so a partial frame waits
// for the next ReadMore.
bool WsClient::TakeFrame(uint8_t* opcode, bool* fin, std::string* payload) {
  if (in_.size() < 2) return false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in_[i]); };
  *fin = (byte(0) & 0x80) != 0;
  *opcode = byte(0) & 0x0F;
  bool masked = (byte(1) & 0x80) != 0;
  uint64_t length = byte(1) & 0x7F;
  size_t header = 2;
  if (length == 126) {
    if (in_.size() < 4) return false;
    length = (uint64_t(byte(2)) << 8) | byte(3);
    header = 4;
  } else if (length == 127) {
    if (in_.size() < 10) return false;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
    header = 10;
  }
  size_t maskAt = header;
  if (masked) header += 4;
  if (in_.size() < header + length) return false;
  *payload = in_.substr(header, length);
  // Server frames are normally unmasked, but a masked one is decoded with its four-byte key.
  if (masked) {
    for (size_t i = 0; i < length; ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ in_[maskAt + i % 4]);
  }
  in_.erase(0, header + length);
  return true;
}

}  // namespace bm::test
