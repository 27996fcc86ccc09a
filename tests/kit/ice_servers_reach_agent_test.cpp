// The STUN and TURN servers of a transport's allocator are the ones its ICE
// agent asks: UDP sockets on loopback stand in for the servers and record the
// first request each receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "kit/ice_transport.h"
#include "kit/invoke.h"
#include "kit/thread.h"

namespace cricket {
namespace {

class UdpServer {
 public:
  UdpServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpServer() { ::close(fd_); }
  int port() const { return port_; }
  // The STUN message type of the first datagram within the time-out, or -1.
  int FirstStunType(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    uint8_t buffer[1500];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // STUN: a 20-byte header whose first two bits are zero. (Discovery
    // requests may come in the classic form, without the magic cookie.)
    if (n < 20 || (buffer[0] & 0xC0) != 0) return -2;
    return buffer[0] << 8 | buffer[1];
  }

 private:
  int fd_;
  int port_;
};

struct NullObserver : IceTransportObserver {
  void OnIceCandidate(const Candidate&) override {}
  void OnIceGatheringDone() override {}
  void OnIceStateChange(IceTransportState) override {}
  void OnIcePacket(const uint8_t*, size_t) override {}
};

TEST(IceServersReachAgentTest, StunAndTurnServersAreAskedDuringGathering) {
  talk_base::Thread worker;
  ASSERT_TRUE(worker.Start());
  UdpServer stun, turn;
  PortAllocator allocator;
  allocator.local_addresses = {"127.0.0.1"};
  allocator.stun_servers = {{"localhost", stun.port()}};  // looked up by name first
  allocator.turn_servers = {{"127.0.0.1", turn.port(), "user", "secret", "udp", false}};
  NullObserver observer;
  std::unique_ptr<IceTransport> transport;
  talk_base::Invoke(&worker, [&] {
    transport = std::make_unique<IceTransport>(&worker, allocator, &observer);
    transport->StartGathering();
  });
  EXPECT_EQ(stun.FirstStunType(5000), 0x0001);  // Binding request
  EXPECT_EQ(turn.FirstStunType(5000), 0x0003);  // Allocate request
  talk_base::Invoke(&worker, [&] { transport.reset(); });
  worker.Stop();
}

TEST(IceServersReachAgentTest, DestroyingDuringANameLookUpIsSafe) {
  talk_base::Thread worker;
  ASSERT_TRUE(worker.Start());
  PortAllocator allocator;
  allocator.local_addresses = {"127.0.0.1"};
  allocator.stun_servers = {{"localhost", 3478}};
  NullObserver observer;
  talk_base::Invoke(&worker, [&] {
    auto transport = std::make_unique<IceTransport>(&worker, allocator, &observer);
    transport->StartGathering();
  });  // the look-up ends after the transport is gone
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  worker.Stop();
}

}  // namespace
}  // namespace cricket
