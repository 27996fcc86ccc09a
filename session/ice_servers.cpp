/*
 * Turns the configured ICE server URIs into STUN and TURN entries. Each URI is split into an
 * optional "?transport=" query, a scheme, optional "user@" credentials, and a host with an
 * optional port. A malformed entry is logged and skipped while the rest go on. Each TURN server is
 * also added as a STUN server at the same address and port.
 */
#include "session/ice_servers.h"

#include <charconv>

#include "common/logging.h"

namespace webrtc {
namespace {

constexpr int kDefaultStunPort = 3478;
constexpr int kDefaultStunTlsPort = 5349;

enum class ServiceType { kStun, kStuns, kTurn, kTurns, kInvalid };

void Warn(const std::string& text) {
  quvo::logging::Log(quvo::logging::Warning, "peerconnection:ParseIceServers() - " + text, FILLOG);
}

// Splits at the delimiter, dropping empty tokens.
std::vector<std::string> Tokenize(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t pos = text.find(delimiter, start);
    if (pos == std::string::npos) pos = text.size();
    if (pos > start) out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" -> "A", "+" -> " "; a broken escape is kept as it stands.
std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

ServiceType ServiceFromScheme(const std::string& scheme) {
  if (scheme == "stun") return ServiceType::kStun;
  if (scheme == "stuns") return ServiceType::kStuns;
  if (scheme == "turn") return ServiceType::kTurn;
  if (scheme == "turns") return ServiceType::kTurns;
  return ServiceType::kInvalid;
}

// The whole text must be a (signed) decimal number that fits an int.
bool ReadPort(const std::string& text, int* port) {
  if (text.empty()) return false;
  int value = 0;
  // from_chars accepts a leading minus, so "-1" is read here and then rejected by the caller's
  // range check.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *port = value;
  return true;
}

// "[v6]:port", "[v6]", "host:port" or "host"; the port is left alone when
// absent. An empty host is unreadable.
bool ParseHostAndPort(const std::string& in, std::string* host, int* port) {
  if (in.empty()) return false;
  if (in[0] == '[') {
    // For "[::1]:3478", close is 4, so host is "::1" and rest is ":3478".
    size_t close = in.rfind(']');
    if (close == std::string::npos) return false;
    *host = in.substr(1, close - 1);
    std::string rest = in.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !ReadPort(rest.substr(1), port)) return false;
    }
  } else {
    // Without brackets the first colon splits the text. A bare "::1" therefore gives an empty host
    // and the port ":1", and it is refused.
    size_t colon = in.find(':');
    if (colon != std::string::npos) {
      *host = in.substr(0, colon);
      if (!ReadPort(in.substr(colon + 1), port)) return false;
    } else {
      *host = in;
    }
  }
  return !host->empty();
}

}  // namespace

bool ParseIceServers(const PeerConnectionInterface::IceServers& configuration, StunConfigurations* stunConfig,
                     TurnConfigurations* turnConfig) {
  for (const PeerConnectionInterface::IceServer& original : configuration) {
    // Working on a copy lets a username found in the URI replace the configured one without
    // changing the caller's list.
    PeerConnectionInterface::IceServer server = original;  // worked on a copy
    if (server.uri.empty()) {
      Warn("Empty URI");
      continue;
    }
    std::vector<std::string> parts = Tokenize(server.uri, '?');
    if (parts.empty()) {
      // Only "?" characters: no scheme to read.
      Warn("Invalid transport parameter in ICE URI: " + server.uri);
      continue;
    }
    std::string uriWithoutTransport = parts[0];
    std::string turnTransport = "udp";
    // The query is read only when there is exactly one "?". With more, or with a key other than
    // "transport", the transport stays udp.
    if (parts.size() == 2) {
      std::vector<std::string> param = Tokenize(parts[1], '=');
      if (!param.empty() && param[0] == "transport") {
        // A missing value is as wrong as an unknown one.
        if (param.size() < 2 || (param[1] != "udp" && param[1] != "tcp")) {
          Warn("Transport param should always be udp or tcp.");
          continue;
        }
        turnTransport = param[1];
      }
    }

    size_t colon = uriWithoutTransport.find(':');
    ServiceType service =
        colon == std::string::npos ? ServiceType::kInvalid : ServiceFromScheme(uriWithoutTransport.substr(0, colon));
    if (service == ServiceType::kInvalid) {
      Warn("Invalid transport parameter in ICE URI: " + uriWithoutTransport);
      continue;
    }
    std::string hostPart = uriWithoutTransport.substr(colon + 1);

    std::vector<std::string> userAndHost = Tokenize(hostPart, '@');
    // Only a single "@" gives a username. With none, hostPart is kept whole.
    if (userAndHost.size() == 2) {
      server.username = UrlDecode(userAndHost[0]);
      hostPart = userAndHost[1];
    }

    int port = kDefaultStunPort;
    // A turns URI defaults to port 5349 and uses tcp even when the query asked for udp. A stuns
    // URI keeps 3478.
    if (service == ServiceType::kTurns) {
      port = kDefaultStunTlsPort;
      turnTransport = "tcp";
    }

    std::string address;
    if (!ParseHostAndPort(hostPart, &address, &port)) {
      Warn("Invalid Hostname format : " + uriWithoutTransport);
      continue;
    }
    if (port <= 0 || port > 0xffff) {
      Warn("Invalid port: " + std::to_string(port));
      continue;
    }

    switch (service) {
      case ServiceType::kStun:
      case ServiceType::kStuns:
        stunConfig->emplace_back(address, port);
        break;
      case ServiceType::kTurn:
      case ServiceType::kTurns: {
        // When the URI and the configuration gave no username, an address that still reads
        // "user@host" supplies it.
        if (server.username.empty()) {
          std::vector<std::string> tokens = Tokenize(address, '@');
          if (tokens.size() == 2) {
            server.username = UrlDecode(tokens[0]);
            address = tokens[1];
          }
        }
        turnConfig->emplace_back(address, port, server.username, server.password, turnTransport,
                                 service == ServiceType::kTurns);
        stunConfig->emplace_back(address, port);
        break;
      }
      case ServiceType::kInvalid:
        Warn("Configuration not supported : " + server.uri);
        return false;
    }
  }
  // Skipped entries do not make the result false.
  return true;
}

}  // namespace webrtc
