/*
 * Holds a peer's port together with either a parsed IPv4 or IPv6 address or an unparsed host name.
 * SetIP decides which of the two it holds. SetResolvedIP adds an address later and keeps the name.
 * Once an address is set, the readers prefer it over the name.
 */
#include "kit/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace talk_base {

SocketAddress::SocketAddress(const std::string& hostOrIp, int port) {
  SetIP(hostOrIp);
  SetPort(port);
}

// Brackets are stripped only for parsing. "[::1]" becomes AF_INET6, while text that fails both
// parses is kept as the name, brackets included.
void SocketAddress::SetIP(const std::string& hostOrIp) {
  hostname_.clear();
  family_ = AF_UNSPEC;
  std::string literal = hostOrIp;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  if (inet_pton(AF_INET, literal.c_str(), &v4_) == 1) {
    family_ = AF_INET;
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6_) == 1) {
    family_ = AF_INET6;
  } else {
    hostname_ = hostOrIp;
  }
}

// A family other than AF_INET or AF_INET6 leaves the address and family unchanged.
void SocketAddress::SetResolvedIP(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    family_ = AF_INET;
    v4_ = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    family_ = AF_INET6;
    v6_ = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  }
}

// The port is cut to 16 bits, so 70000 becomes 4464.
void SocketAddress::SetPort(int port) { port_ = static_cast<uint16_t>(port); }

std::string SocketAddress::HostAsString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) return inet_ntop(AF_INET, &v4_, text, sizeof(text)) ? text : "";
  if (family_ == AF_INET6) return inet_ntop(AF_INET6, &v6_, text, sizeof(text)) ? text : "";
  return hostname_;
}

std::string SocketAddress::ToString() const {
  // IPv6 is bracketed, as in "[::1]:443". An unresolved name gives "host:80".
  if (family_ == AF_INET6) return "[" + HostAsString() + "]:" + std::to_string(port_);
  return HostAsString() + ":" + std::to_string(port_);
}

bool SocketAddress::ToSockAddr(sockaddr_storage* out, socklen_t* length) const {
  // Zeroing leaves the fields not set below at 0, such as the IPv6 flow info and scope id.
  std::memset(out, 0, sizeof(*out));
  if (family_ == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_addr = v4_;
    in->sin_port = htons(port_);
    *length = sizeof(sockaddr_in);
    return true;
  }
  if (family_ == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = v6_;
    in6->sin6_port = htons(port_);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace talk_base
