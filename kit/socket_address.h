#pragma once
// Host and port of a peer: either a literal IPv4/IPv6 address, or a host name
// that still has to be resolved (AsyncResolver), or both once resolved.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace talk_base {

class SocketAddress {
 public:
  SocketAddress() = default;
  // A literal address (with or without [] around IPv6) is taken as the
  // address; anything else is kept as a host name to resolve.
  SocketAddress(const std::string& hostOrIp, int port);

  void SetIP(const std::string& hostOrIp);
  // Keeps the host name, sets the address (after resolution).
  void SetResolvedIP(const sockaddr* address);
  void SetPort(int port);

  const std::string& hostname() const { return hostname_; }
  int port() const { return port_; }
  // AF_INET, AF_INET6, or AF_UNSPEC while there is no address.
  int family() const { return family_; }
  bool IsNil() const { return hostname_.empty() && family_ == AF_UNSPEC; }
  // A host name without an address yet.
  bool IsUnresolved() const { return family_ == AF_UNSPEC && !hostname_.empty(); }

  // The numeric address, or the host name while unresolved.
  std::string HostAsString() const;
  std::string ToString() const;
  // False while there is no address.
  bool ToSockAddr(sockaddr_storage* out, socklen_t* length) const;

 private:
  std::string hostname_;
  int family_ = AF_UNSPEC;
  in_addr v4_{};
  in6_addr v6_{};
  uint16_t port_ = 0;
};

}  // namespace talk_base
