/*
 * Feeds single ICE server entries to ParseIceServers and checks the STUN and TURN entries it
 * builds and the warning it logs. Each table row carries one URI with an optional username; the
 * test always adds the password secret and compares the collected StunServer and TurnServer values
 * with the row. A rejected entry yields no entries and one warning, but the parse as a whole still
 * returns true. A second test shows that skipped entries leave the good ones in their original
 * order.
 */
#include "session/ice_servers.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace webrtc {
namespace {

// One table row; stun and turn hold the exact entries expected and are empty for a rejected URI.
struct IceCase {
  const char* name;
  std::string uri;
  std::string username;
  std::vector<cricket::StunServer> stun;
  std::vector<cricket::TurnServer> turn;
  std::string warning;  // expected warning text, empty when none
};

// Lets gtest print a failing row by its name and URI rather than as raw bytes.
void PrintTo(const IceCase& c, std::ostream* os) { *os << c.name << " (" << c.uri << ")"; }

const std::string kPrefix = "peerconnection:ParseIceServers() - ";

std::vector<IceCase> Cases() {
  // Default ports are 3478 for stun and turn and 5349 for turns, and every accepted TURN URI also
  // yields a STUN entry for the same host and port. A user before @ is percent-decoded (al%40ice
  // gives al@ice) and is used when the username is empty. turn defaults to udp; turns defaults to
  // tcp with the secure flag. A port with trailing text such as 12ab fails the hostname format,
  // while -5 parses and then fails the port range check.
  return {
      {"StunWithoutPort", "stun:stun.example.org", "", {{"stun.example.org", 3478}}, {}, ""},
      {"StunWithPort", "stun:stun.example.org:19302", "", {{"stun.example.org", 19302}}, {}, ""},
      {"StunsDefaultPort", "stuns:stun.example.org", "", {{"stun.example.org", 3478}}, {}, ""},
      {"StunIpv6", "stun:[2001:db8::1]:3479", "", {{"2001:db8::1", 3479}}, {}, ""},
      {"StunIpv6NoPort", "stun:[2001:db8::1]", "", {{"2001:db8::1", 3478}}, {}, ""},
      {"Turns", "turns:turn.example.org", "u", {{"turn.example.org", 5349}},
       {{"turn.example.org", 5349, "u", "secret", "tcp", true}}, ""},
      {"TurnUserInUriTcp", "turn:alice@turn.example.org?transport=tcp", "", {{"turn.example.org", 3478}},
       {{"turn.example.org", 3478, "alice", "secret", "tcp", false}}, ""},
      {"TurnUserUrlDecoded", "turn:al%40ice@turn.example.org:3480", "", {{"turn.example.org", 3480}},
       {{"turn.example.org", 3480, "al@ice", "secret", "udp", false}}, ""},
      {"TurnUdpExplicit", "turn:turn.example.org?transport=udp", "bob", {{"turn.example.org", 3478}},
       {{"turn.example.org", 3478, "bob", "secret", "udp", false}}, ""},
      {"OtherParameterIgnored", "stun:stun.example.org?foo=bar", "", {{"stun.example.org", 3478}}, {}, ""},
      {"EmptyUri", "", "", {}, {}, "Empty URI"},
      {"TransportUpperCase", "turn:turn.example.org?transport=UDP", "", {}, {},
       "Transport param should always be udp or tcp."},
      {"TransportTls", "turn:turn.example.org?transport=tls", "", {}, {},
       "Transport param should always be udp or tcp."},
      {"TransportMissingValue", "turn:turn.example.org?transport=", "", {}, {},
       "Transport param should always be udp or tcp."},
      {"NoColon", "stun.example.org", "", {}, {}, "Invalid transport parameter in ICE URI: stun.example.org"},
      {"OtherScheme", "http:example.org", "", {}, {}, "Invalid transport parameter in ICE URI: http:example.org"},
      {"OnlyQuestionMarks", "??", "", {}, {}, "Invalid transport parameter in ICE URI: ??"},
      {"EmptyHost", "stun:", "", {}, {}, "Invalid Hostname format : stun:"},
      {"EmptyHostWithPort", "stun::3478", "", {}, {}, "Invalid Hostname format : stun::3478"},
      {"PortNotNumber", "stun:host:abc", "", {}, {}, "Invalid Hostname format : stun:host:abc"},
      {"PortTrailingText", "stun:host:12ab", "", {}, {}, "Invalid Hostname format : stun:host:12ab"},
      {"MissingBracket", "stun:[2001:db8::1", "", {}, {}, "Invalid Hostname format : stun:[2001:db8::1"},
      {"PortZero", "stun:host:0", "", {}, {}, "Invalid port: 0"},
      {"PortTooLarge", "stun:host:65536", "", {}, {}, "Invalid port: 65536"},
      {"PortNegative", "turn:host:-5", "", {}, {}, "Invalid port: -5"},
  };
}

class IceServersTest : public ::testing::TestWithParam<IceCase> {};

TEST_P(IceServersTest, EntriesAndWarnings) {
  const IceCase& c = GetParam();
  bm::test::LogCapture log;
  PeerConnectionInterface::IceServers servers{{c.uri, c.username, "secret"}};
  StunConfigurations stun;
  TurnConfigurations turn;
  // A rejected entry shows up only as a warning and missing entries; the parse as a whole still
  // succeeds.
  ASSERT_TRUE(ParseIceServers(servers, &stun, &turn));
  std::vector<cricket::StunServer> gotStun;
  for (auto& s : stun) gotStun.push_back(s.server);
  std::vector<cricket::TurnServer> gotTurn;
  for (auto& t : turn) gotTurn.push_back(t.server);
  EXPECT_EQ(gotStun, c.stun);
  EXPECT_EQ(gotTurn, c.turn);
  auto warnings = log.Texts("Warning");
  if (c.warning.empty()) {
    EXPECT_TRUE(warnings.empty());
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    // Each rejected entry gives exactly one warning: the function prefix followed by the row's
    // message.
    EXPECT_EQ(warnings[0], kPrefix + c.warning);
  }
  // The caller's list is untouched and the TURN secret never reaches the log.
  EXPECT_EQ(servers[0].username, c.username);
  EXPECT_FALSE(log.Contains("secret"));
}

INSTANTIATE_TEST_SUITE_P(Table, IceServersTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IceServersListTest, AllSkippedStillParsesAndGoodEntriesKeepTheirOrder) {
  bm::test::LogCapture log;
  PeerConnectionInterface::IceServers servers{
      {"", "", ""}, {"stun:a.example.org:1", "", ""}, {"bogus", "", ""}, {"stun:b.example.org", "", ""}};
  StunConfigurations stun;
  TurnConfigurations turn;
  EXPECT_TRUE(ParseIceServers(servers, &stun, &turn));
  ASSERT_EQ(stun.size(), 2u);
  EXPECT_EQ(stun[0].server.address, "a.example.org");
  EXPECT_EQ(stun[1].server.address, "b.example.org");

  StunConfigurations none;
  // A list with only bad entries still returns true and adds nothing, since x:y has no accepted
  // scheme. Two warnings from each call give the total of four.
  EXPECT_TRUE(ParseIceServers({{"", "", ""}, {"x:y", "", ""}}, &none, &turn));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(log.Texts("Warning").size(), 4u);
}

}  // namespace
}  // namespace webrtc
