#pragma once
// A small blocking WebSocket client (RFC 6455) and raw HTTP exchange over
// TCP (on 127.0.0.1 unless an address is given), for the bridge tests. One
// thread per client.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bm::test {

// A TCP connection (blocking socket) to an IPv4 or IPv6 literal; -1 when it
// cannot be made.
int ConnectAddress(const std::string& address, int port);

// Sends the request and reads until the peer closes or the timeout passes.
struct RawReply {
  std::string bytes;
  bool closedByPeer = false;
};
RawReply HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout);

class WsClient {
 public:
  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the connection and the handshake; origin "" sends no Origin
  // header. True when the server switched protocols to the one asked for.
  // The server's answer (headers) goes to *response when given.
  bool Connect(int port, const std::string& protocol, const std::string& origin = "",
               std::string* response = nullptr);
  // The same to an IPv4 or IPv6 address; false also when the TCP connection
  // is refused.
  bool ConnectTo(const std::string& address, int port, const std::string& protocol,
                 const std::string& origin = "", std::string* response = nullptr);
  // ConnectTo in two steps: the TCP connection and the request, then the
  // server's answer (true on 101 with the protocol asked for).
  bool StartHandshake(const std::string& address, int port, const std::string& protocol,
                      const std::string& origin = "");
  bool FinishHandshake(std::chrono::milliseconds timeout, std::string* response = nullptr);
  bool connected() const { return fd_ >= 0; }

  // One text message in one frame.
  bool SendText(const std::string& payload) { return SendFrame(0x1, true, payload); }
  // One message split into frames of at most fragmentBytes.
  bool SendFragmented(const std::string& payload, size_t fragmentBytes, uint8_t opcode = 0x1);
  bool SendFrame(uint8_t opcode, bool fin, const std::string& payload);

  // The next text or binary message; nothing on timeout or close.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // True when the server closed the connection (close frame or EOF).
  bool closedByPeer() const { return closedByPeer_; }
  // Waits for the server to close (messages received meanwhile are dropped).
  bool WaitForClose(std::chrono::milliseconds timeout);

  // Close handshake (best effort), then the socket is closed.
  void Close();

 private:
  bool SendAll(const std::string& bytes);
  // Reads more bytes; false on timeout, error or EOF.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  // One complete frame out of in_, if there is one.
  bool TakeFrame(uint8_t* opcode, bool* fin, std::string* payload);

  int fd_ = -1;
  std::string protocol_;  // asked for in the handshake
  std::string in_;
  std::string message_;  // fragments of the message being received
  bool closedByPeer_ = false;
};

}  // namespace bm::test
